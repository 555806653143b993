// The download address: resolution against the manifest address and the allow rule.
#include <gtest/gtest.h>

#include <cstdlib>

#include "aktualizacja/adres.h"
#include "platform/url/url.h"

namespace quorvanta {
namespace {

struct PrzypadekReguly {
  const char* adres;
  bool dozwolony;
};

TEST(AktualizacjaDozwolonyAdres, Regula) {
  const PrzypadekReguly przypadki[] = {
      {"https://quorvanta.pl/plik", true},
      {"https://launcher.quorvanta.pl/pobierz/plik", true},
      {"https://a.b.c.quorvanta.pl/", true},
      {"https://QUORVANTA.PL/", true},
      {"https://\xC4\x85.quorvanta.pl/", true},  // "ą", in its Punycode form
      {"https://uzytkownik:haslo@launcher.quorvanta.pl:8443/x?y#z", true},
      {"https://evilquorvanta.pl/", false},
      {"https://quorvanta.pl./", false},
      {"https://quorvanta.pl.evil.example/", false},
      {"https://quorvanta.plx/", false},
      {"http://quorvanta.pl/", false},
      {"http://launcher.quorvanta.pl/", false},
      {"http://localhost/", true},
      {"http://localhost:8080/plik", true},
      {"http://LOCALHOST/", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.1/", true},
      {"http://0x7f000001/", true},
      {"http://u:p@localhost/", true},
      {"http://localhost./", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]/", false},
      {"https://localhost/", false},
      {"https://127.0.0.1/", false},
      {"ftp://quorvanta.pl/", false},
      {"ws://quorvanta.pl/", false},
      {"file:///quorvanta.pl", false},
      {"quorvanta-launcher://quorvanta.pl/", false},
      {"mailto:a@quorvanta.pl", false},
      {"data:text/plain,quorvanta.pl", false},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.adres);
    auto url = platform::parse_url(p.adres);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(dozwolony_adres(*url), p.dozwolony);
  }
}

class AktualizacjaAdresPobierania : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUORVANTA_AKTUALIZACJA_URL"); }

  static platform::Expected<platform::Url> rozwiaz(std::string_view url) {
    return blad_adresu_jako_tekst(adres_pobierania(platform::parse_url(url), url));
  }
};

struct PrzypadekRozwiazania {
  const char* zmienna;  // nullptr: unset
  const char* url;
  const char* wynik;  // nullptr: a parse error
};

TEST_F(AktualizacjaAdresPobierania, RozwiazanieWzgledemAdresuManifestu) {
  const PrzypadekRozwiazania przypadki[] = {
      {nullptr, "https://cdn.quorvanta.pl/a/b", "https://cdn.quorvanta.pl/a/b"},
      {nullptr, "plik", "https://launcher.quorvanta.pl/pobierz/plik"},
      {nullptr, "/plik", "https://launcher.quorvanta.pl/plik"},
      {nullptr, "//cdn.quorvanta.pl/x", "https://cdn.quorvanta.pl/x"},
      {nullptr, "", "https://launcher.quorvanta.pl/pobierz/aktualizacja.json"},
      {"http://127.0.0.1:8000/m/aktualizacja.json", "plik.bin", "http://127.0.0.1:8000/m/plik.bin"},
      {"http://127.0.0.1:8000/m/aktualizacja.json", "/plik.bin", "http://127.0.0.1:8000/plik.bin"},
      {"http://127.0.0.1:8000/m/aktualizacja.json", "//localhost:9/p", "http://localhost:9/p"},
      {"http://127.0.0.1:8000/m/aktualizacja.json?x=1", "", "http://127.0.0.1:8000/m/aktualizacja.json?x=1"},
      // Absolute addresses of any scheme are taken as parsed, not resolved.
      {"http://127.0.0.1:8000/m/aktualizacja.json", "ftp://quorvanta.pl/p", "ftp://quorvanta.pl/p"},
      {"http://127.0.0.1:8000/m/aktualizacja.json", "http://LOCALHOST:7/p", "http://localhost:7/p"},
      // No base to resolve against.
      {"", "plik", nullptr},
      {"nie adres", "plik", nullptr},
      // Neither absolute nor relative.
      {nullptr, "https://[::/", nullptr},
      {nullptr, "http://a:99999/", nullptr},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(std::string(p.zmienna ? p.zmienna : "(unset)") + " + " + p.url);
    if (p.zmienna)
      setenv("QUORVANTA_AKTUALIZACJA_URL", p.zmienna, 1);
    else
      unsetenv("QUORVANTA_AKTUALIZACJA_URL");
    auto wynik = rozwiaz(p.url);
    if (p.wynik) {
      ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
      EXPECT_EQ(wynik->href(), p.wynik);
    } else {
      ASSERT_FALSE(wynik.has_value()) << wynik->href();
      EXPECT_FALSE(wynik.error().text.empty());
    }
  }
}

TEST_F(AktualizacjaAdresPobierania, TekstBleduToTekstParsera) {
  setenv("QUORVANTA_AKTUALIZACJA_URL", "", 1);
  auto surowy = adres_pobierania(platform::parse_url("plik"), "plik");
  ASSERT_FALSE(surowy.has_value());
  auto tekst = blad_adresu_jako_tekst(surowy);
  ASSERT_FALSE(tekst.has_value());
  EXPECT_EQ(tekst.error().text, platform::url_error_text(surowy.error()));
}

}  // namespace
}  // namespace quorvanta
