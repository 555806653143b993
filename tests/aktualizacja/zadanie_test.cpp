// The replacement of the program file with its undo paths, and the update task around it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "aktualizacja/niepowodzenie.h"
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
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  EXPECT_EQ(testy::odczytaj(program_), skrypt());
  EXPECT_EQ(testy::odczytaj(stary_), "stary program");
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_EQ(argumenty_uruchomionego(), "1\n--po-aktualizacji\n");
}

// The ways the names can be changed, each one forced by refusing the ones before it with faults
// that strace injects: links refused (as with protected hard links), then the swap too (as on a
// file system without it).
struct TrasaPodmiany {
  const char* nazwa;
  std::string wstrzykniecia;
  std::vector<std::string> kroki;
  // The calls that change names in the folder or flush it, in order.
  std::vector<std::string> wywolania;
  // The steps after which the program path may name nothing: only the two renames have that.
  std::set<std::size_t> bez_programu;
};

const TrasaPodmiany TRASY[] = {
    {"druga_nazwa",
     "",
     {"sync .new", "remove .old", "link .old", "rename .new", "sync folder"},
     {"sync .new", "link program -> .old", "rename .new -> program", "sync folder"},
     {}},
    {"zamiana",
     "-e inject=link,linkat:error=EPERM",
     {"sync .new", "remove .old", "exchange .new", "rename exchanged", "sync folder"},
     {"sync .new", "exchange .new <-> program", "rename .new -> .old", "sync folder"},
     {}},
    {"dwie_zmiany_nazwy",
     "-e inject=link,linkat:error=EPERM -e inject=renameat2:error=EINVAL",
     {"sync .new", "remove .old", "rename .old", "rename .new", "sync folder"},
     {"sync .new", "rename program -> .old", "rename .new -> program", "sync folder"},
     {2}},
};

// Run by the tests below in a process of their own (under strace, or as another user). Writes
// to "kroki.log" in the folder each step with what the program path runs just then, and the
// outcome; stops the process with SIGKILL after step QV_ZABIJ_PO_KROKU when it is set.
TEST(AktualizacjaPodmianaPomocnik, DISABLED_WFolderze) {
  const char* folder = std::getenv("QV_FOLDER_PODMIANY");
  ASSERT_NE(folder, nullptr);
  const fs::path f(folder), program = f / "quorvanta-launcher", dziennik = f / "kroki.log";
  const char* zabij = std::getenv("QV_ZABIJ_PO_KROKU");
  const std::size_t zabij_po = zabij ? std::stoul(zabij) : 0;
  auto dopisz = [&](const std::string& wiersz) { std::ofstream(dziennik, std::ios::app) << wiersz << '\n'; };
  std::size_t ile = 0;
  auto wynik = podmien_program(f / "quorvanta-launcher.new", [&] { return std::optional<fs::path>(program); },
                               [&](std::string_view krok) {
                                 std::string wypisane;
                                 if (FILE* p = ::popen(("'" + program.string() + "' 2>/dev/null").c_str(), "r")) {
                                   char bufor[64];
                                   while (std::fgets(bufor, sizeof bufor, p)) wypisane += bufor;
                                   ::pclose(p);
                                 }
                                 if (!wypisane.empty() && wypisane.back() == '\n') wypisane.pop_back();
                                 dopisz(std::string(krok) + '\t' + (wypisane.empty() ? "brak" : wypisane));
                                 if (++ile == zabij_po) ::kill(::getpid(), SIGKILL);
                               });
  dopisz(wynik ? std::string("ok")
               : "blad\t" + wynik.error().tekst() + '\t' + std::to_string(wynik.error().blad_systemu.value()));
}

class AktualizacjaTrasy : public AktualizacjaPodmiana {
 protected:
  const std::string STARY = "#!/bin/sh\necho stary\n", NOWY = "#!/bin/sh\necho nowy\n";

  void przygotuj() {
    for (const auto& p : {stary_, nowy_, folder_ / "kroki.log", folder_ / "strace.log"}) fs::remove(p);
    zapisz_wykonywalny(program_, STARY);
    zapisz_wykonywalny(nowy_, NOWY);
  }
  static bool jest_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }
  // setpriv's prefix for running as uid 65534, or none where that cannot run this binary.
  static std::optional<std::string> jako_nobody() {
    const std::string przedrostek = "setpriv --reuid 65534 --regid 65534 --clear-groups";
    const std::string proba = "ASAN_OPTIONS=detect_leaks=0 " + przedrostek + " '" +
                              fs::read_symlink("/proc/self/exe").string() + "' --gtest_list_tests >/dev/null 2>&1";
    if (std::system(proba.c_str()) != 0) return std::nullopt;
    return przedrostek;
  }

  struct Przebieg {
    std::vector<std::string> kroki, wypisane;  // each step, and what the program path ran after it
    std::string wynik;                         // "ok", or "blad", the text and the errno
  };
  // The replacement in the helper above: under strace with the options when there are any, after
  // the prefix (e.g. setpriv) when there is one.
  Przebieg w_pomocniku(const std::string& strace, std::size_t zabij_po = 0, const std::string& przedrostek = "") {
    std::string polecenie = "ASAN_OPTIONS=detect_leaks=0 QV_FOLDER_PODMIANY='" + folder_.string() + "' ";
    if (zabij_po) polecenie += "QV_ZABIJ_PO_KROKU=" + std::to_string(zabij_po) + " ";
    polecenie += przedrostek + " ";
    // LeakSanitizer cannot run under a tracer; the sanitizer build's child goes without it.
    if (!strace.empty()) polecenie += "strace -qq -o '" + (folder_ / "strace.log").string() + "' " + strace + " ";
    polecenie += "'" + fs::read_symlink("/proc/self/exe").string() +
                 "' --gtest_also_run_disabled_tests --gtest_filter=AktualizacjaPodmianaPomocnik.DISABLED_WFolderze "
                 ">/dev/null 2>&1";
    (void)std::system(polecenie.c_str());
    Przebieg p;
    std::istringstream wiersze(testy::odczytaj(folder_ / "kroki.log"));
    for (std::string w; std::getline(wiersze, w);) {
      const auto tab = w.find('\t');
      if (w == "ok" || w.starts_with("blad\t")) {
        p.wynik = w;
      } else {
        p.kroki.push_back(w.substr(0, tab));
        p.wypisane.push_back(w.substr(tab + 1));
      }
    }
    return p;
  }
  // strace's options for the route, with the given calls traced.
  static std::string opcje(const TrasaPodmiany& t, const std::string& sledzone = "link,linkat,rename,renameat2") {
    return "-e trace=" + sledzone + " " + t.wstrzykniecia;
  }
};

// At each step of each route the program path runs the previous program or the new one (the two
// renames alone leave a moment without one), and a process killed after any step leaves both
// programs whole under the three names.
TEST_F(AktualizacjaTrasy, ZabityPoKazdymKrokuZostawiaProgramKtoryDziala) {
  if (!jest_strace()) GTEST_SKIP() << "no strace";
  for (const auto& t : TRASY) {
    SCOPED_TRACE(t.nazwa);
    przygotuj();
    const auto calosc = w_pomocniku(opcje(t));
    ASSERT_EQ(calosc.wynik, "ok") << testy::odczytaj(folder_ / "strace.log");
    ASSERT_EQ(calosc.kroki, t.kroki);
    for (std::size_t i = 0; i < calosc.kroki.size(); ++i) {
      const bool bez = t.bez_programu.count(i) > 0;
      EXPECT_TRUE(bez ? calosc.wypisane[i] == "brak" : calosc.wypisane[i] == "stary" || calosc.wypisane[i] == "nowy")
          << calosc.kroki[i] << ": " << calosc.wypisane[i];
    }

    for (std::size_t n = 1; n <= t.kroki.size(); ++n) {
      SCOPED_TRACE("killed after " + t.kroki[n - 1]);
      przygotuj();
      const auto przebieg = w_pomocniku(opcje(t), n);
      ASSERT_EQ(przebieg.kroki.size(), n);
      EXPECT_EQ(przebieg.wynik, "");
      std::map<std::string, int> gdzie;
      for (const auto& p : {program_, stary_, nowy_}) {
        if (!fs::exists(p)) continue;
        const auto tresc = testy::odczytaj(p);
        EXPECT_TRUE(tresc == STARY || tresc == NOWY) << p << ": " << tresc;
        ++gdzie[tresc];
      }
      EXPECT_TRUE(gdzie.count(STARY) && gdzie.count(NOWY)) << "a program is lost";
      if (t.bez_programu.count(n - 1)) {
        EXPECT_FALSE(fs::exists(program_));
      } else {
        const auto tresc = testy::odczytaj(program_);
        EXPECT_TRUE(tresc == STARY || tresc == NOWY) << tresc;
      }
    }
  }
}

// The system calls of a replacement on each route: ".new" is on disk before it takes the
// program's name, the two changes of names follow each other with no flush between (a slow one
// there would leave them half done), the folder is flushed after them, and only the two renames
// ever rename the program path away.
TEST_F(AktualizacjaTrasy, PlikIFolderNaDyskuPrzedKazdaZmianaNazwy) {
  if (!jest_strace()) GTEST_SKIP() << "no strace";
  const std::string f = folder_.string(), p = program_.string(), n = nowy_.string(), s = stary_.string();
  auto nazwa = [&](const std::string& sciezka) {
    return sciezka == p ? "program" : sciezka == n ? ".new" : sciezka == s ? ".old" : sciezka == f ? "folder" : sciezka;
  };
  for (const auto& t : TRASY) {
    SCOPED_TRACE(t.nazwa);
    przygotuj();
    const auto przebieg = w_pomocniku(opcje(t, "fsync,fdatasync,openat,link,linkat,rename,renameat,renameat2,unlink"));
    ASSERT_EQ(przebieg.wynik, "ok") << testy::odczytaj(folder_ / "strace.log");

    // The calls that touch the folder, in order, with the descriptors they open named by path.
    std::map<std::string, std::string> otwarte;
    std::vector<std::string> zdarzenia;
    std::istringstream wiersze(testy::odczytaj(folder_ / "strace.log"));
    for (std::string w; std::getline(wiersze, w);) {
      if (w.find(" = -1") != std::string::npos) continue;
      std::vector<std::string> c;
      for (std::size_t a = w.find('"'); a != std::string::npos; a = w.find('"', a + 1)) {
        const std::size_t b = w.find('"', a + 1);
        c.push_back(w.substr(a + 1, b - a - 1));
        a = b;
      }
      const auto wynik = w.substr(w.rfind('=') + 1);
      if (w.find("openat(") != std::string::npos && !c.empty()) {
        otwarte[std::to_string(std::stoi(wynik))] = nazwa(c[0]);
      } else if (w.find("fsync(") != std::string::npos || w.find("fdatasync(") != std::string::npos) {
        const auto a = w.find('(') + 1;
        const auto fd = w.substr(a, w.find(')') - a);
        if (otwarte.count(fd)) zdarzenia.push_back("sync " + otwarte[fd]);
      } else if ((w.find("link(") != std::string::npos || w.find("linkat(") != std::string::npos) &&
                 w.find("unlink") == std::string::npos && c.size() == 2) {
        zdarzenia.push_back("link " + nazwa(c[0]) + " -> " + nazwa(c[1]));
      } else if (w.find("rename") != std::string::npos && c.size() == 2) {
        if (w.find("RENAME_EXCHANGE") != std::string::npos) {
          zdarzenia.push_back("exchange " + nazwa(c[0]) + " <-> " + nazwa(c[1]));
          continue;
        }
        if (t.bez_programu.empty()) {
          EXPECT_NE(c[0], p) << "the program path was renamed away: " << w;
        }
        zdarzenia.push_back("rename " + nazwa(c[0]) + " -> " + nazwa(c[1]));
      }
    }
    EXPECT_EQ(zdarzenia, t.wywolania) << testy::odczytaj(folder_ / "strace.log");
  }
}

// When the new file cannot take the program's name, each route changes the names back: the
// program file in place, ".new" kept, no ".old".
TEST_F(AktualizacjaTrasy, NowegoNieMoznaPrzeniescProgramWracaNaMiejsce) {
  if (!jest_strace()) GTEST_SKIP() << "no strace";
  // The rename that puts the new file in place: the first on the link and swap routes, the
  // second on the route of two renames.
  const char* ktora[] = {"1", "1", "2"};
  for (std::size_t i = 0; i < std::size(TRASY); ++i) {
    const auto& t = TRASY[i];
    SCOPED_TRACE(t.nazwa);
    przygotuj();
    const auto przebieg = w_pomocniku(opcje(t) + " -e inject=rename:error=ENOSPC:when=" + ktora[i]);
    EXPECT_EQ(przebieg.wynik, "blad\tNo space left on device (os error 28)\t28");
    EXPECT_EQ(przebieg.kroki, std::vector<std::string>(t.kroki.begin(), t.kroki.end() - 2));
    EXPECT_EQ(testy::odczytaj(program_), STARY);
    EXPECT_EQ(testy::odczytaj(nowy_), NOWY);
    EXPECT_FALSE(fs::exists(stary_));
  }
}

// When the new program cannot be started, each route puts both files back where they were.
TEST_F(AktualizacjaTrasy, NowegoNieMoznaUruchomicObaPlikiWracajaNaKazdejTrasie) {
  if (!jest_strace()) GTEST_SKIP() << "no strace";
  for (const auto& t : TRASY) {
    SCOPED_TRACE(t.nazwa);
    przygotuj();
    zapisz_wykonywalny(nowy_, "to nie jest program");
    const auto przebieg = w_pomocniku(opcje(t));
    EXPECT_EQ(przebieg.wynik, "blad\tExec format error (os error 8)\t8");
    EXPECT_EQ(przebieg.kroki, t.kroki);
    EXPECT_EQ(testy::odczytaj(program_), STARY);
    EXPECT_EQ(testy::odczytaj(nowy_), "to nie jest program");
    EXPECT_FALSE(fs::exists(stary_));
  }
}

// An install copied with sudo: a program file of root's in a folder of the user, who updates it.
// Protected hard links refuse the user a link to a file of root's; the swap needs none.
TEST_F(AktualizacjaTrasy, ProgramRootaWFolderzeUzytkownika) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (testy::odczytaj("/proc/sys/fs/protected_hardlinks") != "1\n") GTEST_SKIP() << "fs.protected_hardlinks is not 1";
  const auto jako = jako_nobody();
  if (!jako) GTEST_SKIP() << "uid 65534 cannot run this test binary (no setpriv, or a folder out of its reach)";
  przygotuj();
  ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(nowy_.c_str(), 65534, 65534), 0);
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

  const auto przebieg = w_pomocniku("", 0, *jako);
  EXPECT_EQ(przebieg.wynik, "ok");
  EXPECT_EQ(przebieg.kroki, TRASY[1].kroki);
  EXPECT_EQ(testy::odczytaj(program_), NOWY);
  EXPECT_EQ(testy::odczytaj(stary_), STARY);
  struct stat st {};
  ASSERT_EQ(::stat(stary_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A program file that runs but cannot be read (mode 0311) takes no lock, and is replaced.
TEST_F(AktualizacjaTrasy, ProgramBezPrawaOdczytu) {
  std::string przedrostek;
  przygotuj();
  if (::geteuid() == 0) {
    // Root reads any file: the replacement runs as another user, who owns the files.
    const auto jako = jako_nobody();
    if (!jako) GTEST_SKIP() << "uid 65534 cannot run this test binary (no setpriv, or a folder out of its reach)";
    for (const auto& p : {folder_, program_, nowy_}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    przedrostek = *jako;
  }
  fs::permissions(program_, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);
  const auto przebieg = w_pomocniku("", 0, przedrostek);
  EXPECT_EQ(przebieg.wynik, "ok");
  EXPECT_EQ(przebieg.kroki, TRASY[0].kroki);
  EXPECT_EQ(testy::odczytaj(program_), NOWY);
  EXPECT_EQ(testy::odczytaj(stary_), STARY);
}

TEST_F(AktualizacjaPodmiana, StaregoNieMoznaUsunacAniZastapic) {
  zapisz_wykonywalny(nowy_, skrypt());
  fs::create_directory(stary_);
  testy::zapisz(stary_ / "w-srodku", "x");

  auto wynik = podmien_program(nowy_, zrodlo());
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().tekst(), "Is a directory (os error 21)");
  EXPECT_EQ(wynik.error().blad_systemu, std::errc::is_a_directory);
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_TRUE(fs::exists(nowy_));
  EXPECT_FALSE(fs::exists(znacznik_));
}

TEST_F(AktualizacjaPodmiana, BezNowegoNicSieNieRusza) {
  auto wynik = podmien_program(nowy_, zrodlo());  // there is no ".new" to move
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().tekst(), "No such file or directory (os error 2)");
  EXPECT_EQ(wynik.error().blad_systemu, std::errc::no_such_file_or_directory);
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
  EXPECT_EQ(wynik.error().tekst(), "Not a directory (os error 20)");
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
    EXPECT_EQ(wynik.error().tekst(), p.blad);
    EXPECT_EQ(testy::odczytaj(program_), "stary program");
    EXPECT_EQ(testy::odczytaj(nowy_), "to nie jest program");
    EXPECT_FALSE(fs::exists(stary_));
  }
}

TEST_F(AktualizacjaPodmiana, BezSciezkiProgramuNicSieNieRusza) {
  zapisz_wykonywalny(nowy_, skrypt());
  auto wynik = podmien_program(nowy_, [] { return std::optional<fs::path>(); });
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().tekst(), "brak ścieżki programu");
  EXPECT_EQ(wynik.error().rodzaj, RodzajNiepowodzenia::BrakSciezkiProgramu);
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

// An address from the environment goes into the line whole, but as one line with nothing in it
// that a terminal acts on.
TEST_F(AktualizacjaZadanie, NieudaneSprawdzenieJednaLiniaBezZnakowSterujacych) {
  setenv("QUORVANTA_AKTUALIZACJA_URL", "nie\nadres\x1b[31m", 1);
  EXPECT_EQ(uruchom(), "aktualizacja: error building request for url (nie\\nadres\\e[31m): relative URL without a base\n");
  EXPECT_EQ(okno_->navigations(), DO_LAUNCHERA);
}

// The line of each failure, and what stands in it for each control character.
TEST(AktualizacjaLiniaNiepowodzenia, JednaLiniaZeZnakamiSterujacymiJakoUcieczki) {
  using R = RodzajNiepowodzenia;
  EXPECT_EQ(linia_niepowodzenia({R::ZlyPodpisManifestu, ""}), "aktualizacja: zły podpis manifestu\n");
  EXPECT_EQ(linia_niepowodzenia({R::BladSystemu, "Exec format error (os error 8)"}, "1.0.4-rc.1+7"),
            "aktualizacja 1.0.4-rc.1+7: Exec format error (os error 8)\n");
  EXPECT_EQ(linia_niepowodzenia({R::BladSystemu, "a\nb"}, "1\r\x1b"), "aktualizacja 1\\r\\e: a\\nb\n");
  const struct {
    std::string_view tekst, wynik;
  } przypadki[] = {
      {"zwykły tekst: ąę €", "zwykły tekst: ąę €"},
      {"\n\r\t\x1b", "\\n\\r\\t\\e"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"\\n", "\\\\n"},
      {"\xc2\x9b" "31m \xc2\x80 \xc2\xa0", "\\xc2\\x9b31m \\xc2\\x80 \xc2\xa0"},  // C1 CSI and PAD; NBSP stays
      {"\x9b\xff \xe2\x82", "\\x9b\\xff \\xe2\\x82"},                                // not UTF-8
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.wynik);
    EXPECT_EQ(bez_znakow_sterujacych(p.tekst), p.wynik);
  }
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

// The end as the update task gives it, begun when a test says so.
struct KoniecTestowy {
  std::atomic<bool> zaczal{false};
  std::atomic<int> wstrzymania{0};
  std::vector<std::string> etapy;  // what the held replacement said it did, in order
  KoniecProgramu koniec() {
    KoniecProgramu k;
    k.zaczal_sie = [this] { return zaczal.load(); };
    struct Wstrzymanie final : WstrzymanieKonca {
      explicit Wstrzymanie(KoniecTestowy& k) : koniec(k) { ++koniec.wstrzymania; }
      ~Wstrzymanie() override { --koniec.wstrzymania; }
      void teraz(std::string co) override { koniec.etapy.push_back(std::move(co)); }
      KoniecTestowy& koniec;
    };
    k.wstrzymaj = [this](std::string co) -> std::unique_ptr<WstrzymanieKonca> {
      if (zaczal) return nullptr;
      etapy.push_back(std::move(co));
      return std::make_unique<Wstrzymanie>(*this);
    };
    return k;
  }
};

// The end begun at each moment of a replacement: before the names change nothing changes and the
// download goes; once they change they are finished, and the new program waits at the program
// path unstarted, also when the end comes while a busy program file is waited for.
TEST_F(AktualizacjaPodmiana, KoniecWTrakcieKonczyPodmianeINicNieUruchamia) {
  struct {
    const char* kiedy;
    bool przed_zmianami;
  } wiersze[] = {
      {"sync .new", true},
      {"remove .old", false},
      {"link .old", false},
      {"sync folder", false},
      {"start", false},
  };
  for (const auto& w : wiersze) {
    SCOPED_TRACE(w.kiedy);
    fs::remove(stary_);
    fs::remove(znacznik_);
    testy::zapisz(program_, "stary program");
    zapisz_wykonywalny(nowy_, skrypt());
    KoniecTestowy koniec;
    std::thread trzymajacy;
    std::atomic<bool> wstrzymany_w_trakcie{false};
    const auto kroki = [&](std::string_view krok) {
      if (krok == "link .old") wstrzymany_w_trakcie = koniec.wstrzymania > 0;
      if (krok == w.kiedy) koniec.zaczal = true;
      if (std::string_view(w.kiedy) != "start" || krok != "sync folder") return;
      // The program file open for writing for a second, as in a process forked meanwhile; the
      // end begins while the start waits for it.
      trzymajacy = std::thread([&, plik = std::make_shared<std::ofstream>(program_, std::ios::app)] {
        std::this_thread::sleep_for(300ms);
        koniec.zaczal = true;
        std::this_thread::sleep_for(700ms);
      });
      std::this_thread::sleep_for(50ms);
    };
    auto wynik = podmien_program(nowy_, zrodlo(), kroki, koniec.koniec());
    if (trzymajacy.joinable()) trzymajacy.join();
    ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
    EXPECT_EQ(*wynik, Podmiana::NieUruchomiona);
    EXPECT_EQ(koniec.wstrzymania, 0) << "the hold outlives the replacement";
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(znacznik_)) << "the new program was started";
    EXPECT_FALSE(fs::exists(nowy_));
    if (w.przed_zmianami) {
      EXPECT_EQ(testy::odczytaj(program_), "stary program");
      EXPECT_FALSE(fs::exists(stary_));
    } else {
      EXPECT_TRUE(wstrzymany_w_trakcie) << "the renames ran without holding the end off";
      ASSERT_GE(koniec.etapy.size(), 2u);
      EXPECT_EQ(koniec.etapy[0], "the renames of the program replacement");
      EXPECT_EQ(koniec.etapy[1], "the flush of the program's folder (the new version is in place)");
      EXPECT_EQ(testy::odczytaj(program_), skrypt());
      EXPECT_EQ(testy::odczytaj(stary_), "stary program");
    }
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
