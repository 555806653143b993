// Hand-over of the login code: when the page counts as ready, and that a code leaves at most once.
#include <gtest/gtest.h>

#include "main/linki.h"
#include "main/przekazanie.h"
#include "shell/core.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

using shell::PageLoadEvent;

class PowlokaPrzekazywanie : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.przygotuj()); }
  void nadaj(const std::string& kod) { s.nadaj_linki(lista_json({link_logowania(kod)})); }
  std::vector<std::string> skrypty() { return s.okno().scripts(); }
  Srodowisko s;
};

TEST(PowlokaSkryptPrzekazania, JestDokladny) {
  const std::string skrypt = skrypt_przekazania(KOD_B);
  EXPECT_EQ(skrypt, "window.dispatchEvent(new CustomEvent('aplikacja-kod',{detail:'" + KOD_B + "'}))");
  EXPECT_EQ(skrypt.size(), 130u);
}

TEST_F(PowlokaPrzekazywanie, KodOdebranyNaStronieAktualizacjiCzekaNaStroneLaunchera) {
  s.zaladuj("app://localhost/aktualizacja.html");
  nadaj(KOD_A);
  EXPECT_TRUE(skrypty().empty());
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);

  s.okno().simulate_page_load(PageLoadEvent::Started, ADRES_LAUNCHERA);
  EXPECT_TRUE(skrypty().empty());
  s.okno().simulate_page_load(PageLoadEvent::Finished, ADRES_LAUNCHERA);
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_A)});
  EXPECT_EQ(s.stan().oczekujacy_kod(), std::nullopt);
}

TEST_F(PowlokaPrzekazywanie, KodOdebranyGdyStronaGotowaIdzieOdRazu) {
  s.zaladuj(ADRES_LAUNCHERA);
  nadaj(KOD_A);
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_A)});
}

TEST_F(PowlokaPrzekazywanie, RozpoczeteLadowanieZnosiGotowosc) {
  s.zaladuj(ADRES_LAUNCHERA);
  s.okno().simulate_page_load(PageLoadEvent::Started, ADRES_LAUNCHERA + "gry");
  EXPECT_FALSE(s.stan().strona_gotowa());
  nadaj(KOD_A);
  EXPECT_TRUE(skrypty().empty());
  s.okno().simulate_page_load(PageLoadEvent::Finished, ADRES_LAUNCHERA + "gry");
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_A)});
}

TEST_F(PowlokaPrzekazywanie, RozpoczeteLadowanieNiePytaOAdres) {
  s.okno().clear_calls();
  s.okno().simulate_page_load(PageLoadEvent::Started, ADRES_LAUNCHERA);
  EXPECT_TRUE(s.okno().calls().empty());
}

TEST_F(PowlokaPrzekazywanie, DwaKodyPrzedGotowosciaStronyTylkoPozniejszyIdzie) {
  nadaj(KOD_A);
  nadaj(KOD_B);
  s.zaladuj(ADRES_LAUNCHERA);
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_B)});
}

TEST_F(PowlokaPrzekazywanie, KodPrzekazywanyNajwyzejRaz) {
  nadaj(KOD_A);
  s.zaladuj(ADRES_LAUNCHERA);
  s.zaladuj(ADRES_LAUNCHERA);
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_A)});
}

TEST_F(PowlokaPrzekazywanie, KodKtoregoWykonanieZawiodloPrzepada) {
  nadaj(KOD_A);
  s.okno().set_operations_fail(true);
  s.zaladuj(ADRES_LAUNCHERA);
  EXPECT_EQ(skrypty(), std::vector{skrypt_przekazania(KOD_A)});
  EXPECT_EQ(s.stan().oczekujacy_kod(), std::nullopt);
  s.okno().set_operations_fail(false);
  s.zaladuj(ADRES_LAUNCHERA);
  EXPECT_EQ(skrypty().size(), 1u);
}

TEST_F(PowlokaPrzekazywanie, PytanieOAdresBezOdpowiedziZostawiaStroneNiegotowa) {
  nadaj(KOD_A);
  s.okno().set_url_fails(true);
  s.zaladuj(ADRES_LAUNCHERA);
  EXPECT_FALSE(s.stan().strona_gotowa());
  EXPECT_TRUE(skrypty().empty());
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
}

TEST_F(PowlokaPrzekazywanie, OAdresPytaSieTezGdyZadenKodNieCzeka) {
  s.zaladuj(ADRES_LAUNCHERA);
  s.okno().clear_calls();
  przekaz_kod(s.app);
  EXPECT_EQ(s.okno().calls(), std::vector<std::string>{"url"});
}

TEST_F(PowlokaPrzekazywanie, NiegotowejStronyNiePytaSieOAdres) {
  s.okno().set_current_url(ADRES_LAUNCHERA);
  nadaj(KOD_A);
  EXPECT_EQ(s.okno().calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(PowlokaPrzekazywanie, OdejscieWidokuPoLadowaniuZachowujeKod) {
  s.zaladuj(ADRES_LAUNCHERA);
  s.okno().set_current_url("https://quorvanta.pl/");
  nadaj(KOD_A);
  EXPECT_TRUE(skrypty().empty());
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
}

struct Strona {
  const char* adres;
  bool launcher;
};

void PrintTo(const Strona& s, std::ostream* os) { *os << s.adres; }

class PochodzenieStrony : public ::testing::TestWithParam<Strona> {};

TEST_P(PochodzenieStrony, RozstrzygaCzyZakonczoneLadowanieCzyniStroneGotowa) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.nadaj_linki(lista_json({link_logowania(KOD_A)}));
  s.zaladuj(GetParam().adres);
  EXPECT_EQ(s.stan().strona_gotowa(), GetParam().launcher);
  if (GetParam().launcher) {
    EXPECT_EQ(s.okno().scripts(), std::vector{skrypt_przekazania(KOD_A)});
  } else {
    EXPECT_TRUE(s.okno().scripts().empty());
    EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Powloka, PochodzenieStrony,
    ::testing::Values(Strona{"https://launcher.quorvanta.pl/", true}, Strona{"https://launcher.quorvanta.pl/gry?a=1#b", true},
                      Strona{"https://launcher.quorvanta.pl:443/", true}, Strona{"https://LAUNCHER.Quorvanta.pl/", true},
                      Strona{"https://ja@launcher.quorvanta.pl/", true},
                      Strona{"app://localhost/aktualizacja.html", false}, Strona{"http://app.localhost/index.html", false},
                      Strona{"http://launcher.quorvanta.pl/", false}, Strona{"https://launcher.quorvanta.pl:8443/", false},
                      Strona{"https://quorvanta.pl/", false}, Strona{"https://sklep.quorvanta.pl/", false},
                      Strona{"https://launcher.quorvanta.pl.evil.com/", false}, Strona{"wss://launcher.quorvanta.pl/", false},
                      Strona{"about:blank", false}, Strona{"data:text/html,launcher", false},
                      Strona{"blob:https://launcher.quorvanta.pl/0f1e2d3c", true}, Strona{"nie adres", false}),
    [](const auto& info) { return nazwa_testu(info.index, info.param.adres); });

TEST(PowlokaPrzekazKod, BezOknaMainKodCzekaDalej) {
  Srodowisko s;
  s.stan().zastap_kod(KOD_A);
  s.stan().ustaw_strone_gotowa(true);
  przekaz_kod(s.app);
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_A);
}

// A window whose address request and script evaluation use the hand-over state: were either
// mutex held at those moments, these calls would deadlock.
class OknoWracajace : public shell::testing::FakeWindow {
 public:
  OknoWracajace(shell::WindowConfig opis, Przekazanie& stan) : FakeWindow(std::move(opis)), stan_(stan) {}
  platform::Expected<std::string> get_webview_url() override {
    (void)stan_.strona_gotowa();
    (void)stan_.oczekujacy_kod();
    return std::string(ADRES_LAUNCHERA);
  }
  platform::Expected<void> evaluate_script(std::string skrypt) override {
    stan_.ustaw_strone_gotowa(stan_.strona_gotowa());
    stan_.zastap_kod(KOD_B);
    return FakeWindow::evaluate_script(std::move(skrypt));
  }

 private:
  Przekazanie& stan_;
};

TEST(PowlokaPrzekazKod, NieTrzymaBlokadyPodczasPytaniaOAdresIWykonywania) {
  Srodowisko s;
  shell::WindowConfig opis;
  opis.label = "main";
  auto okno = std::make_shared<OknoWracajace>(std::move(opis), s.stan());
  s.app.core_for_run()->window_created(s.app, okno);
  s.stan().zastap_kod(KOD_A);
  na_zaladowanie_strony(s.app, *okno, {PageLoadEvent::Finished, ADRES_LAUNCHERA});
  EXPECT_EQ(okno->scripts(), std::vector{skrypt_przekazania(KOD_A)});
  EXPECT_EQ(s.stan().oczekujacy_kod(), KOD_B);
}

}  // namespace
}  // namespace quorvanta::testy
