// Window "main": the launcher address, the quoted strings, the two scripts and the setup step.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "main/glowne_okno.h"
#include "main/okno.h"
#include "main/skrypty.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

using shell::ScriptFrames;

TEST(PowlokaAdresLaunchera, ToKorzenStronyAPochodzenieBezUkosnikaIPortu) {
  EXPECT_EQ(adres_launchera().href(), "https://launcher.quorvanta.pl/");
  EXPECT_EQ(tekst_pochodzenia_launchera(), "https://launcher.quorvanta.pl");
}

TEST(PowlokaZacytuj, PoprzedzaCudzyslowyUkosnikiIZnakiNiedrukowalne) {
  struct Przypadek {
    std::string wejscie, wynik;
  };
  const Przypadek przypadki[] = {
      {"", R"("")"},
      {"https://launcher.quorvanta.pl", R"("https://launcher.quorvanta.pl")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\\\"", R"("\\\"")"},
      {"it's", R"("it's")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},              // NEXT LINE, a C1 control
      {"a\xe2\x80\xa8z", R"("a\u{2028}z")"},    // LINE SEPARATOR ends a line in older script engines
      {"\xe2\x80\xae", R"("\u{202e}")"},        // RIGHT-TO-LEFT OVERRIDE
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"zażółć", "\"zażółć\""},
      {"\xf0\x9f\x90\xba", "\"\xf0\x9f\x90\xba\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},  // an invalid byte becomes U+FFFD
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& p : przypadki) EXPECT_EQ(zacytuj(p.wejscie), p.wynik) << "wejście: " << p.wejscie;
}

TEST(PowlokaSkryptAplikacji, JestDokladny) {
  EXPECT_EQ(skrypt_aplikacji(),
            "if (location.origin === \"https://launcher.quorvanta.pl\") { Object.defineProperty(window, "
            "'quorvantaAplikacja', { value: Object.freeze({ wersja: \"1.0.3\", platforma: \"linux\" }) }); }");
}

std::string plik(const std::string& sciezka) {
  std::ifstream wejscie(sciezka, std::ios::binary);
  std::ostringstream tresc;
  tresc << wejscie.rdbuf();
  return tresc.str();
}

TEST(PowlokaSkryptDzwieku, ToPlikSkryptuZZacytowanymPochodzeniemWMiejscuZnacznika) {
  const std::string zrodlo = plik(QV_SOURCE_DIR "/scripts/dzwiek.js");
  ASSERT_NE(zrodlo.find("__LAUNCHER__"), std::string::npos);
  const std::string skrypt = skrypt_dzwieku();
  EXPECT_EQ(skrypt.find("__LAUNCHER__"), std::string::npos);
  EXPECT_NE(skrypt.find("const LAUNCHER = \"https://launcher.quorvanta.pl\";"), std::string::npos);

  std::string oczekiwany = zrodlo;
  for (auto i = oczekiwany.find("__LAUNCHER__"); i != std::string::npos; i = oczekiwany.find("__LAUNCHER__", i))
    oczekiwany.replace(i, 12, "\"https://launcher.quorvanta.pl\"");
  EXPECT_EQ(skrypt, oczekiwany);
}

TEST(PowlokaPrzygotuj, TworzyOknoMainZJegoUstawieniami) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  ASSERT_EQ(s.backend->windows.size(), 1u);
  EXPECT_EQ(s.app.find_window("main").get(), &s.okno());

  const auto& opis = s.okno().config();
  EXPECT_EQ(opis.label, "main");
  EXPECT_EQ(opis.start_page, "aktualizacja.html");
  EXPECT_EQ(opis.title, "Quorvanta Launcher");
  EXPECT_EQ(opis.inner_size.width, 1280);
  EXPECT_EQ(opis.inner_size.height, 800);
  ASSERT_TRUE(opis.min_inner_size);
  EXPECT_EQ(opis.min_inner_size->width, 900);
  EXPECT_EQ(opis.min_inner_size->height, 600);
  EXPECT_TRUE(opis.center);
  ASSERT_TRUE(opis.background_color);
  EXPECT_EQ(opis.background_color->r, 11);
  EXPECT_EQ(opis.background_color->g, 11);
  EXPECT_EQ(opis.background_color->b, 12);
  EXPECT_EQ(opis.background_color->a, 255);

  ASSERT_EQ(opis.init_scripts.size(), 2u);
  EXPECT_EQ(opis.init_scripts[0].source, skrypt_aplikacji());
  EXPECT_EQ(opis.init_scripts[0].frames, ScriptFrames::MainFrameOnly);
  EXPECT_EQ(opis.init_scripts[1].source, skrypt_dzwieku());
  EXPECT_EQ(opis.init_scripts[1].frames, ScriptFrames::AllFrames);

  EXPECT_TRUE(opis.on_navigation);
  EXPECT_TRUE(opis.on_new_window);
  EXPECT_TRUE(opis.on_page_load);
}

TEST(PowlokaPrzygotuj, RejestrujeSchematyCzytaLinkiStartowePotemUruchamiaZadanie) {
  Srodowisko s;
  s.linki->startowe = std::optional(std::vector{url(link_logowania(KOD_A))});
  ASSERT_TRUE(s.przygotuj());
  s.poczekaj_na_zadania();
  EXPECT_EQ(s.dziennik->wpisy(), (std::vector<std::string>{"rejestracja:quorvanta-launcher", "startowe", "zadanie"}));
  // The start link went through the link walk: its code waits, and the window came forward.
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
  EXPECT_EQ(s.okno().calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST(PowlokaPrzygotuj, LinkiStartoweObsluzonePrzedSluchaczemIZadaniem) {
  Srodowisko s;
  s.linki->startowe = std::optional(std::vector{url(link_logowania(KOD_A))});
  // A link announced while the window was being created reaches no listener.
  s.linki->przy_pytaniu = [&s] { s.nadaj_linki(lista_json({link_logowania(KOD_B)})); };
  auto kod_przy_starcie_zadania = std::make_shared<std::optional<std::string>>();
  ASSERT_TRUE(quorvanta::przygotuj(s.app, [kod_przy_starcie_zadania](shell::AppHandle app) {
    *kod_przy_starcie_zadania = app.get_state<Przekazanie>().oczekujacy_kod();
  }));
  s.poczekaj_na_zadania();
  EXPECT_EQ(*kod_przy_starcie_zadania, KOD_A);
  EXPECT_EQ(ile_razy_na_wierzch(s.okno()), 1);

  // From now on the listener takes announced links.
  s.nadaj_linki(lista_json({link_logowania(KOD_B)}));
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_B);
  EXPECT_EQ(ile_razy_na_wierzch(s.okno()), 2);
}

TEST(PowlokaPrzygotuj, BrakujaceAlboNieudaneLinkiStartoweNieSaObslugiwane) {
  struct Przypadek {
    const char* nazwa;
    StartoweLinki startowe;
    int na_wierzch;
  };
  const Przypadek przypadki[] = {
      {"none", std::optional<std::vector<platform::Url>>(), 0},
      {"error", platform::fail("brak odczytu"), 0},
      {"empty list", std::optional(std::vector<platform::Url>()), 1},
  };
  for (const auto& p : przypadki) {
    Srodowisko s;
    s.linki->startowe = p.startowe;
    ASSERT_TRUE(s.przygotuj()) << p.nazwa;
    s.poczekaj_na_zadania();
    EXPECT_EQ(ile_razy_na_wierzch(s.okno()), p.na_wierzch) << p.nazwa;
    EXPECT_EQ(s.dziennik->wpisy().back(), "zadanie") << p.nazwa;
    s.nadaj_linki(lista_json({link_logowania(KOD_B)}));
    EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_B) << p.nazwa;
  }
}

TEST(PowlokaPrzygotuj, NieudanaRejestracjaKonczyRejestracjeAleNiePrzygotowanie) {
  Srodowisko s;
  s.linki->schematy = {"pierwszy", "drugi", "trzeci"};
  s.linki->nieudany_schemat = "drugi";
  s.linki->startowe = std::optional(std::vector{url(link_logowania(KOD_A))});
  ASSERT_TRUE(s.przygotuj());
  s.poczekaj_na_zadania();
  EXPECT_EQ(s.dziennik->wpisy(),
            (std::vector<std::string>{"rejestracja:pierwszy", "rejestracja:drugi", "startowe", "zadanie"}));
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
  s.nadaj_linki(lista_json({link_logowania(KOD_B)}));
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_B);
}

TEST(PowlokaPrzygotuj, BezSkonfigurowanychSchematowNicNieRejestruje) {
  Srodowisko s;
  s.linki->schematy.clear();
  ASSERT_TRUE(s.przygotuj());
  s.poczekaj_na_zadania();
  EXPECT_EQ(s.dziennik->wpisy(), (std::vector<std::string>{"startowe", "zadanie"}));
}

TEST(PowlokaPrzygotuj, OknoKtoregoNieDaSieUtworzycKonczyPrzygotowanieBledemPowloki) {
  Srodowisko s;
  s.backend->fail_create_window = true;
  s.linki->startowe = std::optional(std::vector{url(link_logowania(KOD_A))});
  auto wynik = s.przygotuj();
  ASSERT_FALSE(wynik);
  EXPECT_EQ(wynik.error().text, "window could not be created");
  s.poczekaj_na_zadania();
  EXPECT_TRUE(s.dziennik->wpisy().empty());  // no registration, no start links, no task
  s.nadaj_linki(lista_json({link_logowania(KOD_B)}));
  EXPECT_EQ(s.stan().oczekujacy_kod(), std::nullopt);  // no listener
}

TEST(PowlokaPrzygotuj, ZadanieDostajeDzialajacyUchwyt) {
  Srodowisko s;
  auto znalezione = std::make_shared<bool>(false);
  ASSERT_TRUE(quorvanta::przygotuj(s.app, [znalezione](shell::AppHandle app) {
    *znalezione = app.find_window("main") != nullptr;
  }));
  s.poczekaj_na_zadania();
  EXPECT_TRUE(*znalezione);
}

}  // namespace
}  // namespace quorvanta::testy
