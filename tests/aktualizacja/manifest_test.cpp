// The manifest reader, the choice of this platform's record, the version rule and the address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "aktualizacja/manifest.h"
#include "konfiguracja/stale.h"

namespace quorvanta {
namespace {

// A complete object-form record; TablicaCzytaSieJakObiekt repeats its values in array form.
constexpr const char* REKORD =
    R"({"wersja":"1.0.4","url":"https://launcher.quorvanta.pl/pobierz/q","sha256":"ab","rozmiar":5,"podpis":"c2lnbg=="})";

// Puts one record under the platform key as the whole manifest: z_rekordem("7") gives
// {"linux-x86_64":7}.
std::string z_rekordem(std::string_view rekord) { return R"({"linux-x86_64":)" + std::string(rekord) + "}"; }

// A record whose ignored member "notatka" holds the given JSON value.
std::string z_notatka(std::string_view notatka) {
  // The text before the note's value is 40 characters long, so the value starts at column 41; for
  // "[1,]" the stray ']' stands at column 44, the column the matching case expects.
  return z_rekordem(R"({"wersja":"1","notatka":)" + std::string(notatka) +
                    R"(,"url":"u","sha256":"s","rozmiar":1,"podpis":"p"})");
}

// zagniezdzone(2, "[", "]") gives [[1]]; with {"a":[ and ]} at depth 100000 the note nests 200000
// levels, which the matching case still expects to read.
std::string zagniezdzone(int glebokosc, std::string_view otwarcie, std::string_view zamkniecie) {
  std::string t;
  for (int i = 0; i < glebokosc; ++i) t += otwarcie;
  t += "1";
  for (int i = 0; i < glebokosc; ++i) t += zamkniecie;
  return t;
}

// One reader case: the input text and the exact error text expected, or empty for success.
struct PrzypadekManifestu {
  // Also used as the generated test name suffix, so it must be a valid test name.
  const char* nazwa;
  std::string json;
  std::string blad;  // empty: the manifest reads
};

class AktualizacjaCzytanieManifestu : public ::testing::TestWithParam<PrzypadekManifestu> {};

// Errors are compared as whole strings, with columns counted from 1: for "{} x" the x stands at
// column 4, and for "{}{}" the second brace at column 3.
TEST_P(AktualizacjaCzytanieManifestu, CzytaAlboOdrzuca) {
  const auto& p = GetParam();
  auto wynik = czytaj_manifest(p.json);
  // An empty expected text means the read must succeed; printing error() on failure is valid
  // because has_value() is then false.
  if (p.blad.empty()) {
    EXPECT_TRUE(wynik.has_value()) << wynik.error().text;
  } else {
    ASSERT_FALSE(wynik.has_value());
    EXPECT_EQ(wynik.error().text, p.blad);
  }
}

// The reader's own texts say where, by line and column.
INSTANTIATE_TEST_SUITE_P(AktualizacjaManifest, AktualizacjaCzytanieManifestu,
    ::testing::Values(
        PrzypadekManifestu{"pusty_obiekt", "{}", ""},
        PrzypadekManifestu{"bialy_znak_wokol", " \t\r\n{}\n ", ""},
        PrzypadekManifestu{"bom", "\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
        PrzypadekManifestu{"tekst_po_obiekcie", "{} x", "trailing characters at line 1 column 4"},
        PrzypadekManifestu{"drugi_obiekt_po_pierwszym", "{}{}", "trailing characters at line 1 column 3"},
        PrzypadekManifestu{"zly_json", "{\"a\":", "unexpected end of input at line 1 column 6"},
        PrzypadekManifestu{"niezamkniety_tekst_z_e_z_kreska", R"({"linux-x86_64":{"wersja":"1.0.)" "\xC3\xA9",
                           "missing closing quote at line 1 column 34"},
        PrzypadekManifestu{"manifest_w_dwoch_liniach", "{\n\"a\": [\"1\" 2]}", "expected ',' or ']' at line 2 column 11"},
        PrzypadekManifestu{"tablica_na_gorze", "[]", "invalid type: sequence, expected a map"},
        PrzypadekManifestu{"tekst_na_gorze", "\"x\"", "invalid type: string \"x\", expected a map"},
        PrzypadekManifestu{"rekord_obiekt", z_rekordem(REKORD), ""},
        PrzypadekManifestu{"rekord_tablica_5", z_rekordem(R"(["1.0.4","u","ab",5,"p"])"), ""},
        PrzypadekManifestu{"rekord_tablica_4", z_rekordem(R"(["1.0.4","u","ab",5])"),
                           "invalid length 4, expected struct Wydanie with 5 elements"},
        PrzypadekManifestu{"rekord_tablica_6", z_rekordem(R"(["1.0.4","u","ab",5,"p","x"])"),
                           "invalid length 6, expected struct Wydanie with 5 elements"},
        PrzypadekManifestu{"rekord_tablica_zly_typ", z_rekordem(R"(["1.0.4","u","ab","5","p"])"),
                           "invalid type: string \"5\", expected u64"},
        PrzypadekManifestu{"rekord_tekst", z_rekordem(R"("x")"), "invalid type: string \"x\", expected struct Wydanie"},
        PrzypadekManifestu{"rekord_null", z_rekordem("null"), "invalid type: null, expected struct Wydanie"},
        PrzypadekManifestu{"rekord_liczba", z_rekordem("7"), "invalid type: integer `7`, expected struct Wydanie"},
        PrzypadekManifestu{"rozmiar_tekst",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":"1048576","podpis":"p"})"),
                           "invalid type: string \"1048576\", expected u64"},
        PrzypadekManifestu{"rozmiar_ulamek",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":1048576.0,"podpis":"p"})"),
                           "invalid type: floating point `1048576.0`, expected u64"},
        PrzypadekManifestu{"rozmiar_wykladnik",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":1e6,"podpis":"p"})"),
                           "invalid type: floating point `1e6`, expected u64"},
        PrzypadekManifestu{"rozmiar_ujemny",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":-1,"podpis":"p"})"),
                           "invalid value: integer `-1`, expected u64"},
        PrzypadekManifestu{"rozmiar_zero",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":0,"podpis":"p"})"), ""},
        PrzypadekManifestu{"rozmiar_najwiekszy",
                           z_rekordem(
                               R"({"wersja":"1","url":"u","sha256":"s","rozmiar":18446744073709551615,"podpis":"p"})"),
                           ""},
        PrzypadekManifestu{"rozmiar_za_duzy",
                           z_rekordem(
                               R"({"wersja":"1","url":"u","sha256":"s","rozmiar":18446744073709551616,"podpis":"p"})"),
                           "invalid value: integer `18446744073709551616`, expected u64"},
        PrzypadekManifestu{"wersja_liczba",
                           z_rekordem(R"({"wersja":5,"url":"u","sha256":"s","rozmiar":1,"podpis":"p"})"),
                           "invalid type: integer `5`, expected a string"},
        PrzypadekManifestu{"podpis_null",
                           z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":1,"podpis":null})"),
                           "invalid type: null, expected a string"},
        PrzypadekManifestu{"url_tablica",
                           z_rekordem(R"({"wersja":"1","url":["u"],"sha256":"s","rozmiar":1,"podpis":"p"})"),
                           "invalid type: sequence, expected a string"},
        PrzypadekManifestu{"dodatkowe_pola",
                           z_rekordem(R"({"notatka":{"pl":[1,null,true]},"wersja":"1","url":"u","sha256":"s",)"
                                      R"("rozmiar":1,"podpis":"p","inne":-2.5e3})"),
                           ""},
        PrzypadekManifestu{"ignorowane_200_tablic", z_notatka(zagniezdzone(200, "[", "]")), ""},
        PrzypadekManifestu{"ignorowane_100000_obiektow", z_notatka(zagniezdzone(100000, R"({"a":[)", "]}")), ""},
        PrzypadekManifestu{"ignorowana_liczba_1e400", z_notatka("1e400"), ""},
        PrzypadekManifestu{"ignorowana_liczba_poza_zakresem", z_notatka("-123456789012345678901234567890e-99999"), ""},
        PrzypadekManifestu{"ignorowany_zly_json", z_notatka("[1,]"), "expected value at line 1 column 44"},
        PrzypadekManifestu{"ignorowany_zly_utf8", z_notatka("\"\xC0\xAF\""),
                           "invalid UTF-8 in string at line 1 column 42"},
        PrzypadekManifestu{"ignorowany_samotny_surogat", z_notatka(R"("\ud800")"),
                           "lone surrogate in string at line 1 column 42"},
        PrzypadekManifestu{"url_dwa_razy",
                           z_rekordem(R"({"wersja":"1","url":"u","url":"v","sha256":"s","rozmiar":1,"podpis":"p"})"),
                           "duplicate field `url`"},
        PrzypadekManifestu{"brak_podpisu", z_rekordem(R"({"wersja":"1","url":"u","sha256":"s","rozmiar":1})"),
                           "missing field `podpis`"},
        PrzypadekManifestu{"brak_pierwszego_w_kolejnosci_pol", z_rekordem(R"({"podpis":"p","url":"u","sha256":"s"})"),
                           "missing field `wersja`"},
        PrzypadekManifestu{"zly_rekord_innej_platformy",
                           std::string(R"({"linux-x86_64":)") + REKORD +
                               R"(,"windows-x86_64":{"wersja":"1","url":"u","sha256":"s","rozmiar":1}})",
                           "missing field `podpis`"}),
    [](const auto& info) { return std::string(info.param.nazwa); });

// The five-element array maps by position to wersja, url, sha256, rozmiar and podpis, and yields
// the same record as the object form.
TEST(AktualizacjaManifest, TablicaCzytaSieJakObiekt) {
  auto z_obiektu = czytaj_manifest(z_rekordem(REKORD));
  auto z_tablicy = czytaj_manifest(
      z_rekordem(R"(["1.0.4","https://launcher.quorvanta.pl/pobierz/q","ab",5,"c2lnbg=="])"));
  ASSERT_TRUE(z_obiektu.has_value());
  ASSERT_TRUE(z_tablicy.has_value());
  // Loops over pointers so both manifests go through identical checks.
  for (const auto* m : {&*z_obiektu, &*z_tablicy}) {
    const auto& w = m->at("linux-x86_64");
    EXPECT_EQ(w.wersja, "1.0.4");
    EXPECT_EQ(w.url, "https://launcher.quorvanta.pl/pobierz/q");
    EXPECT_EQ(w.sha256, "ab");
    EXPECT_EQ(w.rozmiar, 5u);
    EXPECT_EQ(w.podpis, "c2lnbg==");
  }
}

TEST(AktualizacjaManifest, TekstyPoRozkodowaniuBezPrzycinania) {
  auto m = czytaj_manifest(
      z_rekordem(R"({"wersja":" 1.0.\u0034","url":"a\/b","sha256":"AB ","rozmiar":18446744073709551615,"podpis":"\n"})"));
  ASSERT_TRUE(m.has_value()) << m.error().text;
  const auto& w = m->at("linux-x86_64");
  EXPECT_EQ(w.wersja, " 1.0.4");
  EXPECT_EQ(w.url, "a/b");
  EXPECT_EQ(w.sha256, "AB ");
  EXPECT_EQ(w.rozmiar, 18446744073709551615u);
  EXPECT_EQ(w.podpis, "\n");
}

// A repeated platform key keeps one entry, the later one, whereas a repeated field inside a record
// is an error, as the url_dwa_razy case shows.
TEST(AktualizacjaManifest, PowtorzonyKluczPlatformyOstatniWygrywa) {
  // Both copies use the array form and differ only in version, which shows which copy survived.
  auto m = czytaj_manifest(R"({"linux-x86_64":["1.0.4","u","s",1,"p"],"linux-x86_64":["1.0.5","u","s",1,"p"]})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("linux-x86_64").wersja, "1.0.5");
}

// Builds a one-record manifest with only the version set, under any key, to test the choice of
// record.
Manifest manifest_z_wersja(std::string klucz, std::string wersja) {
  Wydanie w;
  w.wersja = std::move(wersja);
  Manifest m;
  m.emplace(std::move(klucz), std::move(w));
  return m;
}

// Key matching is exact: a different case, a trailing space or another platform gives success with
// no release, as does an empty manifest.
TEST(AktualizacjaWyborWydania, BrakRekorduDlaPlatformyToBrakAktualizacji) {
  for (const auto& m : {Manifest{}, manifest_z_wersja("Linux-x86_64", "9.0.0"), manifest_z_wersja("linux-x86_64 ", "9.0.0"),
                        manifest_z_wersja("windows-x86_64", "9.0.0")}) {
    // The outer result is success; the inner optional is empty, meaning there is nothing to fetch.
    auto wynik = wydanie_do_pobrania(m);
    ASSERT_TRUE(wynik.has_value());
    EXPECT_FALSE(wynik->has_value());
  }
}

// Against the program's version, 1.0.4 is taken and 1.0.3 is not; a version that cannot be read is
// an error, not "no update".
TEST(AktualizacjaWyborWydania, NowszeIdzieDalejStarszeNie) {
  auto nowsze = wydanie_do_pobrania(manifest_z_wersja(std::string(KLUCZ_PLATFORMY), "1.0.4"));
  ASSERT_TRUE(nowsze.has_value());
  ASSERT_TRUE(nowsze->has_value());
  EXPECT_EQ((*nowsze)->wersja, "1.0.4");

  // An equal version is not newer, so no release is chosen.
  auto takie_samo = wydanie_do_pobrania(manifest_z_wersja(std::string(KLUCZ_PLATFORMY), "1.0.3"));
  ASSERT_TRUE(takie_samo.has_value());
  EXPECT_FALSE(takie_samo->has_value());

  auto zle = wydanie_do_pobrania(manifest_z_wersja(std::string(KLUCZ_PLATFORMY), "v1.0.4"));
  ASSERT_FALSE(zle.has_value());
  EXPECT_FALSE(zle.error().text.empty());
}

// One version and the outcome expected from comparing it with the program's own.
struct PrzypadekWersji {
  const char* wersja;
  enum { Nowsza, Nienowsza, Blad } wynik;
};

// Parts compare as numbers, so 1.0.10 is newer though it sorts lower as text; 1.0.3-rc.1 ranks
// below 1.0.3, while 1.0.3+7 counts as newer; a v, surrounding spaces, a missing part, a leading
// zero, an empty string and a part above the u64 maximum are errors.
TEST(AktualizacjaRegulaWersji, PorownanieZWersjaProgramu) {
  const PrzypadekWersji przypadki[] = {
      {"1.0.3", PrzypadekWersji::Nienowsza},      {"1.0.2", PrzypadekWersji::Nienowsza},
      {"1.0.3-rc.1", PrzypadekWersji::Nienowsza}, {"0.9.99", PrzypadekWersji::Nienowsza},
      {"1.0.4", PrzypadekWersji::Nowsza},         {"1.1.0", PrzypadekWersji::Nowsza},
      {"2.0.0", PrzypadekWersji::Nowsza},         {"1.0.4-rc.1", PrzypadekWersji::Nowsza},
      {"1.0.3+7", PrzypadekWersji::Nowsza},       {"1.0.10", PrzypadekWersji::Nowsza},
      {"v1.0.4", PrzypadekWersji::Blad},          {" 1.0.4", PrzypadekWersji::Blad},
      {"1.0.4 ", PrzypadekWersji::Blad},          {"1.0", PrzypadekWersji::Blad},
      {"01.0.4", PrzypadekWersji::Blad},          {"18446744073709551616.0.0", PrzypadekWersji::Blad},
      {"", PrzypadekWersji::Blad},
  };
  for (const auto& p : przypadki) {
    // One test walks every case, so the trace names the version in any failure.
    SCOPED_TRACE(p.wersja);
    auto wynik = nowsza_od_programu(p.wersja);
    if (p.wynik == PrzypadekWersji::Blad) {
      ASSERT_FALSE(wynik.has_value());
      EXPECT_FALSE(wynik.error().text.empty());
    } else {
      ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
      EXPECT_EQ(*wynik, p.wynik == PrzypadekWersji::Nowsza);
    }
  }
}

// Clears the variable after every test in the fixture, including ones stopped early by a failed
// ASSERT.
class AktualizacjaAdresManifestu : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUORVANTA_AKTUALIZACJA_URL"); }
};

// A set variable is returned as it stands, even blank or not a URL; a value containing the raw
// byte 0xff is not taken and the default comes back.
TEST_F(AktualizacjaAdresManifestu, ZmiennaZastepujeWbudowanyAdres) {
  // Unset first so the built-in address is read whatever the environment held.
  unsetenv("QUORVANTA_AKTUALIZACJA_URL");
  EXPECT_EQ(adres_manifestu(), "https://launcher.quorvanta.pl/pobierz/aktualizacja.json");

  const char* wartosci[] = {"http://example.com:81/m.json", "  nie adres  ", ""};
  for (const char* w : wartosci) {
    // The third argument 1 overwrites the value left by the previous round.
    setenv("QUORVANTA_AKTUALIZACJA_URL", w, 1);
    EXPECT_EQ(adres_manifestu(), w);
  }

  setenv("QUORVANTA_AKTUALIZACJA_URL", "http://x/\xff", 1);
  EXPECT_EQ(adres_manifestu(), DOMYSLNY_ADRES_MANIFESTU);
}

}  // namespace
}  // namespace quorvanta
