// The replacement of the program file with its undo paths, and the update task around it.
#include <gtest/gtest.h>

#include <chrono>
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
