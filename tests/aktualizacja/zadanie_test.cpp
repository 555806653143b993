// The replacement of the program file with its undo paths, and the update task around it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <cstdlib>
#include <thread>

#include "aktualizacja/podmiana.h"
#include "folder_testowy.h"
#include "main/zadanie_aktualizacji.h"
#include "podpisywanie.h"
#include "serwer_testowy.h"
#include "shell/testing/fake_backend.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testy::Odpowiedz;

class AktualizacjaPodmiana : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testy::nowy_folder();
    program_ = folder_ / "quorvanta-launcher";
    stary_ = folder_ / "quorvanta-launcher.old";
    nowy_ = folder_ / "quorvanta-launcher.new";
    znacznik_ = folder_ / "uruchomiony";
    testy::zapisz(program_, "stary program");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A new program that writes down how many arguments it got, and which.
  std::string skrypt() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + znacznik_.string() + ".tmp' && mv '" + znacznik_.string() +
           ".tmp' '" + znacznik_.string() + "'\n";
  }
  void zapisz_wykonywalny(const fs::path& p, std::string_view tresc) {
    testy::zapisz(p, tresc);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // What the started program wrote, once it has run.
  std::string argumenty_uruchomionego() {
    for (int i = 0; i < 1000 && !fs::exists(znacznik_); ++i) std::this_thread::sleep_for(10ms);
    return testy::odczytaj(znacznik_);
  }
  ZrodloSciezkiProgramu zrodlo() {
    return [this] { return std::optional<fs::path>(program_); };
  }

  fs::path folder_, program_, stary_, nowy_, znacznik_;
};

TEST_F(AktualizacjaPodmiana, NowyProgramNaMiejscuStaryObokUruchomionyZFlaga) {
  zapisz_wykonywalny(nowy_, skrypt());
  testy::zapisz(stary_, "poprzednia aktualizacja");

  auto wynik = podmien_program(nowy_, zrodlo());
  ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
  EXPECT_EQ(testy::odczytaj(program_), skrypt());
  EXPECT_EQ(testy::odczytaj(stary_), "stary program");
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_EQ(argumenty_uruchomionego(), "1\n--po-aktualizacji\n");
}

// A process killed after any step of the replacement leaves a whole program at the program path:
// the previous one or the new one, never none.
TEST_F(AktualizacjaPodmiana, ZabityPoKazdymKrokuZostawiaProgramKtoryDziala) {
  const std::string stary_skrypt = "#!/bin/sh\necho stary\n", nowy_skrypt = "#!/bin/sh\necho nowy\n";
  auto przygotuj = [&] {
    fs::remove(stary_);
    zapisz_wykonywalny(program_, stary_skrypt);
    zapisz_wykonywalny(nowy_, nowy_skrypt);
  };
  auto uruchom_program = [&] {
    std::string wynik;
    if (FILE* p = ::popen(("'" + program_.string() + "' 2>&1").c_str(), "r")) {
      char bufor[64];
      while (std::fgets(bufor, sizeof bufor, p)) wynik += bufor;
      ::pclose(p);
    }
    return wynik;
  };
  std::vector<std::string> kroki;
  przygotuj();
  ASSERT_TRUE(podmien_program(nowy_, zrodlo(), [&](std::string_view k) {
    kroki.emplace_back(k);
    const auto w = uruchom_program();
    EXPECT_TRUE(w == "stary\n" || w == "nowy\n") << k << ": " << w;
  }).has_value());
  ASSERT_GE(kroki.size(), 5u);

  for (std::size_t n = 1; n <= kroki.size(); ++n) {
    SCOPED_TRACE("killed after " + kroki[n - 1]);
    przygotuj();
    const pid_t dziecko = ::fork();
    ASSERT_GE(dziecko, 0);
    if (dziecko == 0) {
      std::size_t ile = 0;
      (void)podmien_program(nowy_, zrodlo(), [&](std::string_view) {
        if (++ile == n) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(dziecko, &status, 0), dziecko);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string wypisane = uruchom_program();
    EXPECT_TRUE(wypisane == "stary\n" || wypisane == "nowy\n") << wypisane;
    if (fs::exists(stary_)) EXPECT_EQ(testy::odczytaj(stary_), stary_skrypt);
    if (wypisane == "stary\n") EXPECT_EQ(testy::odczytaj(nowy_), nowy_skrypt);
  }
}

// Run by the next test under strace, in a folder of its own.
TEST_F(AktualizacjaPodmiana, DISABLED_PodmianaPodStrace) {
  const char* folder = std::getenv("QV_FOLDER_PODMIANY");
  ASSERT_NE(folder, nullptr);
  const fs::path program = fs::path(folder) / "quorvanta-launcher";
  auto wynik = podmien_program(fs::path(folder) / "quorvanta-launcher.new",
                               [&] { return std::optional<fs::path>(program); }, [&](std::string_view krok) {
                                 // Between every two steps the program path names a program.
                                 if (::access(program.c_str(), X_OK) != 0) std::abort();
                                 (void)krok;
                               });
  ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
}

// The system calls of a replacement: ".new" is on disk before it takes the program's name, the
// program path is never renamed away, and the folder is synced after each change of names.
TEST_F(AktualizacjaPodmiana, PlikIFolderNaDyskuPrzedKazdaZmianaNazwy) {
  zapisz_wykonywalny(program_, "#!/bin/sh\n");
  zapisz_wykonywalny(nowy_, "#!/bin/sh\n");
  const fs::path dziennik = folder_ / "strace.log";
  // LeakSanitizer cannot run under a tracer; the sanitizer build's child goes without it.
  const std::string polecenie = "ASAN_OPTIONS=detect_leaks=0 QV_FOLDER_PODMIANY='" + folder_.string() +
                                "' strace -qq -f -o '" +
                                dziennik.string() +
                                "' -e trace=fsync,fdatasync,openat,link,linkat,rename,renameat,renameat2,unlink "
                                "/proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=AktualizacjaPodmiana.DISABLED_PodmianaPodStrace >/dev/null 2>&1";
  ASSERT_EQ(std::system(polecenie.c_str()), 0) << testy::odczytaj(dziennik);

  // The calls that touch the folder, in order, with the descriptors they open named by path.
  const std::string f = folder_.string(), p = program_.string(), n = nowy_.string(), s = stary_.string();
  std::map<std::string, std::string> otwarte;
  std::vector<std::string> zdarzenia;
  std::istringstream wiersze(testy::odczytaj(dziennik));
  for (std::string w; std::getline(wiersze, w);) {
    auto wyciagnij = [&](std::size_t od) {
      std::vector<std::string> cytaty;
      for (std::size_t a = w.find('"', od); a != std::string::npos; a = w.find('"', a + 1)) {
        const std::size_t b = w.find('"', a + 1);
        cytaty.push_back(w.substr(a + 1, b - a - 1));
        a = b;
      }
      return cytaty;
    };
    const auto wynik = w.substr(w.rfind('=') + 1);
    if (w.find(" = -1") != std::string::npos) continue;
    const auto c = wyciagnij(0);
    if (w.find("openat(") != std::string::npos && !c.empty() && (c[0] == f || c[0] == n || c[0] == p)) {
      otwarte[std::to_string(std::stoi(wynik))] = c[0] == f ? "folder" : c[0] == n ? ".new" : "program";
    } else if (w.find("fsync(") != std::string::npos || w.find("fdatasync(") != std::string::npos) {
      const auto a = w.find('(') + 1;
      const auto fd = w.substr(a, w.find(')') - a);
      if (otwarte.count(fd)) zdarzenia.push_back("sync " + otwarte[fd]);
    } else if ((w.find("link(") != std::string::npos || w.find("linkat(") != std::string::npos) &&
               w.find("unlink") == std::string::npos && c.size() == 2) {
      zdarzenia.push_back("link " + std::string(c[0] == p ? "program" : c[0]) + " -> " +
                          (c[1] == s ? ".old" : c[1]));
    } else if (w.find("rename") != std::string::npos && c.size() == 2) {
      EXPECT_NE(c[0], p) << "the program path was renamed away: " << w;
      zdarzenia.push_back("rename " + std::string(c[0] == n ? ".new" : c[0]) + " -> " +
                          (c[1] == p ? "program" : c[1]));
    }
  }
  EXPECT_EQ(zdarzenia, (std::vector<std::string>{"sync .new", "link program -> .old", "sync folder",
                                                 "rename .new -> program", "sync folder"}))
      << testy::odczytaj(dziennik);
}

TEST_F(AktualizacjaPodmiana, StaregoNieMoznaUsunacAniZastapic) {
  zapisz_wykonywalny(nowy_, skrypt());
  fs::create_directory(stary_);
  testy::zapisz(stary_ / "w-srodku", "x");

  auto wynik = podmien_program(nowy_, zrodlo());
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().text, "Is a directory (os error 21)");
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_TRUE(fs::exists(nowy_));
  EXPECT_FALSE(fs::exists(znacznik_));
}

TEST_F(AktualizacjaPodmiana, NowegoNieMoznaPrzeniescProgramWracaNaMiejsce) {
  auto wynik = podmien_program(nowy_, zrodlo());  // there is no ".new" to move
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_FALSE(fs::exists(stary_));
}

TEST_F(AktualizacjaPodmiana, NowyNieWchodziNaMiejsceProgramuDrugaNazwaZnika) {
  zapisz_wykonywalny(nowy_, skrypt());
  auto wynik = podmien_program(nowy_, zrodlo(), [&](std::string_view krok) {
    if (krok != "link .old") return;
    // Something that cannot be renamed over a file takes the name ".new" just before its rename.
    fs::rename(nowy_, folder_ / "odlozony");
    fs::create_directory(nowy_);
  });
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().text, "Not a directory (os error 20)");
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_FALSE(fs::exists(stary_));
  EXPECT_FALSE(fs::exists(znacznik_));
}

TEST_F(AktualizacjaPodmiana, NowegoNieMoznaUruchomicObaPlikiWracaja) {
  struct {
    const char* nazwa;
    fs::perms prawa;
    const char* blad;
  } przypadki[] = {
      {"nie_program", fs::perms::owner_all, "Exec format error (os error 8)"},
      {"bez_prawa_wykonania", fs::perms::owner_read | fs::perms::owner_write, "Permission denied (os error 13)"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    testy::zapisz(nowy_, "to nie jest program");
    fs::permissions(nowy_, p.prawa);
    auto wynik = podmien_program(nowy_, zrodlo());
    ASSERT_FALSE(wynik.has_value());
    EXPECT_EQ(wynik.error().text, p.blad);
    EXPECT_EQ(testy::odczytaj(program_), "stary program");
    EXPECT_EQ(testy::odczytaj(nowy_), "to nie jest program");
    EXPECT_FALSE(fs::exists(stary_));
  }
}

TEST_F(AktualizacjaPodmiana, BezSciezkiProgramuNicSieNieRusza) {
  zapisz_wykonywalny(nowy_, skrypt());
  auto wynik = podmien_program(nowy_, [] { return std::optional<fs::path>(); });
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().text, "brak ścieżki programu");
  EXPECT_TRUE(fs::exists(nowy_));
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
}

// The whole task on a fake shell with window "main".
class AktualizacjaZadanie : public AktualizacjaPodmiana {
 protected:
  void SetUp() override {
    AktualizacjaPodmiana::SetUp();
    ASSERT_TRUE(serwer_.start());
    setenv("QUORVANTA_AKTUALIZACJA_URL", serwer_.adres("/pobierz/aktualizacja.json").c_str(), 1);
    fake_ = shell::testing::build_fake_app();
    ASSERT_TRUE(fake_.app);
    shell::WindowConfig konfiguracja;
    konfiguracja.label = "main";
    ASSERT_TRUE(fake_.app.create_window(konfiguracja).has_value());
    okno_ = fake_.backend->windows.at(0);
  }
  void TearDown() override {
    unsetenv("QUORVANTA_AKTUALIZACJA_URL");
    AktualizacjaPodmiana::TearDown();
  }

  void publikuj(const std::string& plik, std::string wersja = "1.0.4") {
    auto w = testy::podpisane_wydanie(std::move(wersja), "plik.bin", plik);
    serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(testy::manifest_json(w)));
    serwer_.ustaw("/pobierz/plik.bin", Odpowiedz::tresc(plik));
  }

  // Runs the task; gives what it wrote to the standard error stream.
  std::string uruchom(const ZrodloSciezkiProgramu& sciezka) {
    ::testing::internal::CaptureStderr();
    zadanie_aktualizacji(fake_.app, sciezka);
    std::string wypisane = ::testing::internal::GetCapturedStderr();
    fake_.backend->run_posted();
    return wypisane;
  }
  std::string uruchom() { return uruchom(zrodlo()); }

  const std::vector<std::string> DO_LAUNCHERA{"https://launcher.quorvanta.pl/"};

  testy::SerwerTestowy serwer_;
  shell::testing::FakeApp fake_;
  std::shared_ptr<shell::testing::FakeWindow> okno_;
};

TEST_F(AktualizacjaZadanie, BezAktualizacjiNicNieWypisujeIIdzieDoLaunchera) {
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc("{}"));
  EXPECT_EQ(uruchom(), "");
  EXPECT_EQ(okno_->navigations(), DO_LAUNCHERA);
  EXPECT_FALSE(fake_.backend->quit_code.has_value());
}

TEST_F(AktualizacjaZadanie, NieudaneSprawdzenieJednaLinia) {
  auto w = testy::podpisane_wydanie("1.0.4", "plik.bin", "abc");
  w.rozmiar = 4;
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(testy::manifest_json(w)));
  EXPECT_EQ(uruchom(), "aktualizacja: zły podpis manifestu\n");
  EXPECT_EQ(okno_->navigations(), DO_LAUNCHERA);
  EXPECT_FALSE(fake_.backend->quit_code.has_value());
}

TEST_F(AktualizacjaZadanie, UdanaPodmianaKonczyProgramKodemZeroBezNawigacji) {
  publikuj(skrypt());
  EXPECT_EQ(uruchom(), "");
  EXPECT_EQ(fake_.backend->quit_code, std::optional<int>(0));
  EXPECT_TRUE(okno_->navigations().empty());
  EXPECT_EQ(okno_->scripts(), std::vector<std::string>{"window.pobieranieWersji && window.pobieranieWersji('1.0.4')"});
  EXPECT_EQ(testy::odczytaj(program_), skrypt());
  EXPECT_EQ(testy::odczytaj(stary_), "stary program");
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_EQ(argumenty_uruchomionego(), "1\n--po-aktualizacji\n");
}

TEST_F(AktualizacjaZadanie, NieudanaPodmianaLiniaZWersjaJakWManifescie) {
  publikuj("to nie jest program", "1.0.4-rc.1+7");
  EXPECT_EQ(uruchom(), "aktualizacja 1.0.4-rc.1+7: Exec format error (os error 8)\n");
  EXPECT_EQ(okno_->navigations(), DO_LAUNCHERA);
  EXPECT_FALSE(fake_.backend->quit_code.has_value());
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_EQ(testy::odczytaj(nowy_), "to nie jest program");
}

TEST_F(AktualizacjaZadanie, SciezkaProgramuZniknelaPrzedPodmiana) {
  publikuj(skrypt());
  int pytania = 0;
  auto sciezka = [&]() -> std::optional<fs::path> {
    if (++pytania == 1) return program_;
    return std::nullopt;
  };
  EXPECT_EQ(uruchom(sciezka), "aktualizacja 1.0.4: brak ścieżki programu\n");
  EXPECT_EQ(okno_->navigations(), DO_LAUNCHERA);
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_TRUE(fs::exists(nowy_));
}

TEST_F(AktualizacjaZadanie, BezOknaMainZadanieKonczySieBezNawigacji) {
  auto bez_okna = shell::testing::build_fake_app();
  ASSERT_TRUE(bez_okna.app);
  publikuj(skrypt());
  ::testing::internal::CaptureStderr();
  zadanie_aktualizacji(bez_okna.app, zrodlo());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  bez_okna.backend->run_posted();
  EXPECT_EQ(bez_okna.backend->quit_code, std::optional<int>(0));
  EXPECT_EQ(argumenty_uruchomionego(), "1\n--po-aktualizacji\n");
}

}  // namespace
}  // namespace quorvanta

namespace quorvanta {
namespace {

// The end begins while a replacement is under way: the replacement finishes, so that the program
// path holds a whole program, and the new program is not started (a file that is no program
// shows it: starting it would fail and undo everything).
TEST_F(AktualizacjaPodmiana, KoniecWTrakcieKonczyPodmianeINicNieUruchamia) {
  for (const char* od_kroku : {"sync .new", "link .old", "rename .new"}) {
    SCOPED_TRACE(od_kroku);
    fs::remove(stary_);
    testy::zapisz(program_, "stary program");
    zapisz_wykonywalny(nowy_, "to nie jest program");
    bool koniec = false;
    auto wynik = podmien_program(
        nowy_, zrodlo(), [&](std::string_view krok) { koniec = koniec || krok == od_kroku; }, [&] { return koniec; });
    ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
    EXPECT_EQ(testy::odczytaj(program_), "to nie jest program");
    EXPECT_EQ(testy::odczytaj(stary_), "stary program");
    EXPECT_FALSE(fs::exists(nowy_));
  }
}

// A launcher closed before the download has finished stays closed: nothing is replaced, nothing
// started, nothing requested, and the verified download is not left behind.
TEST_F(AktualizacjaZadanie, ZamknietyLauncherNicNiePodmieniaINicNieUruchamia) {
  for (bool w_trakcie_pobierania : {false, true}) {
    SCOPED_TRACE(w_trakcie_pobierania ? "during the download" : "before the check");
    auto bez_okna = shell::testing::build_fake_app();
    ASSERT_TRUE(bez_okna.app);
    shell::WindowConfig konfiguracja;
    konfiguracja.label = "main";
    ASSERT_TRUE(bez_okna.app.create_window(konfiguracja).has_value());
    const std::string plik = skrypt();
    auto w = testy::podpisane_wydanie("1.0.4", "plik.bin", plik);
    serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(testy::manifest_json(w)));
    Odpowiedz wolna;
    wolna.kawalki = {plik.substr(0, plik.size() / 2), plik.substr(plik.size() / 2)};
    wolna.przerwa = 500ms;
    serwer_.ustaw("/pobierz/plik.bin", wolna);
    const auto zapytania_przed = serwer_.zapytania().size();

    std::thread zamkniecie;
    if (w_trakcie_pobierania) {
      zamkniecie = std::thread([&, app = bez_okna.app] {
        for (int i = 0; i < 10000; ++i) {
          auto z = serwer_.zapytania();
          if (std::any_of(z.begin() + static_cast<std::ptrdiff_t>(zapytania_przed), z.end(),
                          [](const testy::Zapytanie& q) { return q.sciezka == "/pobierz/plik.bin"; }))
            break;
          std::this_thread::sleep_for(1ms);
        }
        app.request_exit(0);
      });
    } else {
      bez_okna.app.request_exit(0);
    }
    ::testing::internal::CaptureStderr();
    zadanie_aktualizacji(bez_okna.app, zrodlo());
    const std::string wypisane = ::testing::internal::GetCapturedStderr();
    if (zamkniecie.joinable()) zamkniecie.join();

    EXPECT_EQ(wypisane, "");
    EXPECT_EQ(testy::odczytaj(program_), "stary program");
    EXPECT_FALSE(fs::exists(stary_));
    EXPECT_FALSE(fs::exists(nowy_));
    EXPECT_FALSE(fs::exists(znacznik_));
    EXPECT_EQ(bez_okna.backend->posted_count(), 1u) << "only the close's own exit request";
    bez_okna.backend->run_posted();
    EXPECT_TRUE(bez_okna.backend->windows.at(0)->navigations().empty());
  }
}

}  // namespace
}  // namespace quorvanta
