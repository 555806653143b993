/*
 * Tests the embedded page store against the source dist folder: exactly three files, each decoding
 * to the byte-exact source. Pages must be stored compressed, the logo as raw meta-blocks, and
 * lookups must match only an exact key. Streams that fail to decode count as missing, and there
 * are no policy hashes. plik_zrodlowy reads an original under QV_SOURCE_DIR for comparison, and
 * wpis finds the raw stored entry in osadzone_pliki().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "konfiguracja/osadzone_strony.h"
#include "konfiguracja/stale.h"

namespace quorvanta {
namespace {

// Reads the whole file as bytes; a missing file yields an empty vector, which the caller rejects.
std::vector<std::uint8_t> plik_zrodlowy(const std::filesystem::path& sciezka) {
  std::ifstream plik(sciezka, std::ios::binary);
  return {std::istreambuf_iterator<char>(plik), std::istreambuf_iterator<char>()};
}

// Linear search of the raw stored entries, giving nullptr when no entry has exactly this path.
const OsadzonyPlik* wpis(std::string_view sciezka) {
  for (const auto& p : osadzone_pliki())
    if (p.sciezka == sciezka) return &p;
  return nullptr;
}

TEST(OsadzoneStrony, ZawieraDokladnieTrzyPlikiFolderuStron) {
  auto lista = osadzone_strony().lista_plikow();
  std::sort(lista.begin(), lista.end());
  EXPECT_EQ(lista, (std::vector<std::string_view>{"/aktualizacja.html", "/index.html", "/wilk.png"}));
}

TEST(OsadzoneStrony, KazdyPlikRozkodowujeSieDoBajtowSwojegoZrodla) {
  const auto strony = osadzone_strony();
  for (auto sciezka : strony.lista_plikow()) {
    SCOPED_TRACE(std::string(sciezka));
    // The leading slash is dropped so the key joins under dist as a relative path.
    auto zrodlo = plik_zrodlowy(std::filesystem::path(QV_SOURCE_DIR) / "dist" / std::string(sciezka.substr(1)));
    ASSERT_FALSE(zrodlo.empty());
    auto dane = strony.znajdz(sciezka);
    ASSERT_TRUE(dane.has_value());
    EXPECT_EQ(*dane, zrodlo);
  }
}

TEST(OsadzoneStrony, StronySkompresowaneALogoZapisaneBezZmian) {
  for (auto sciezka : {"/aktualizacja.html", "/index.html"}) {
    SCOPED_TRACE(sciezka);
    ASSERT_NE(wpis(sciezka), nullptr);
    // The stored stream must be under three quarters of the decoded size; a 1000-byte page, for
    // example, must store in under 750 bytes.
    EXPECT_LT(wpis(sciezka)->dane.size(), osadzone_strony().znajdz(sciezka)->size() * 3 / 4);
  }
  // A PNG does not compress further: the stream is the file in uncompressed meta-blocks.
  ASSERT_NE(wpis("/wilk.png"), nullptr);
  const auto logo = osadzone_strony().znajdz("/wilk.png");
  ASSERT_TRUE(logo.has_value());
  // The stored logo is exactly 4 bytes longer than the decoded file.
  EXPECT_EQ(wpis("/wilk.png")->dane.size(), logo->size() + 4);
}

// The offline page's button and the program's own launcher address are written in two places.
TEST(OsadzoneStrony, PrzyciskStronyOfflineLadujeAdresLaunchera) {
  const auto strona = osadzone_strony().znajdz("/index.html");
  ASSERT_TRUE(strona.has_value());
  const std::string tekst(strona->begin(), strona->end());
  const std::string przypisanie = "location.href = '";
  const auto poczatek = tekst.find(przypisanie);
  ASSERT_NE(poczatek, std::string::npos);
  // A second search starting past the first match must find nothing, so only one address exists.
  EXPECT_EQ(tekst.find(przypisanie, poczatek + 1), std::string::npos) << "one address only";
  const auto adres = poczatek + przypisanie.size();
  // The address runs from after the opening quote up to the next single quote.
  EXPECT_EQ(tekst.substr(adres, tekst.find('\'', adres) - adres), TEKST_ADRESU_LAUNCHERA);
}

TEST(OsadzoneStrony, SzukanieTylkoPoDokladnymKluczu) {
  const auto strony = osadzone_strony();
  // No normalisation is applied: a missing slash, a different case, a trailing slash, doubled or
  // dot segments, a query or a missing extension all miss.
  for (auto klucz : {"", "/", "wilk.png", "/WILK.PNG", "/wilk.png/", "/wilk", "//wilk.png", "/./wilk.png",
                     "/index.html?x=1", "/aktualizacja", "/nowhere"}) {
    SCOPED_TRACE(klucz);
    EXPECT_FALSE(strony.znajdz(klucz).has_value());
  }
}

TEST(OsadzoneStrony, StrumienKtoryNieDajeSieRozkodowacToBrakWpisu) {
  const auto* logo = wpis("/wilk.png");
  ASSERT_NE(logo, nullptr);
  // This hand-made stream must fail to decode.
  static const std::uint8_t smieci[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
  const OsadzonyPlik pliki[] = {
      {"/smieci", smieci},
      {"/uciety", logo->dane.first(logo->dane.size() - 1)},
      {"/pusty", {}},
      {"/dobry", logo->dane},
  };
  OsadzoneStrony strony(pliki);
  EXPECT_FALSE(strony.znajdz("/smieci").has_value());
  EXPECT_FALSE(strony.znajdz("/uciety").has_value());
  EXPECT_FALSE(strony.znajdz("/pusty").has_value());
  EXPECT_TRUE(strony.znajdz("/dobry").has_value());
}

TEST(OsadzoneStrony, BezSkrotowDlaPolitykiTresci) {
  const auto strony = osadzone_strony();
  // Neither the shared nor the per-page hash list has any entries.
  EXPECT_TRUE(strony.skroty_wspolne().empty());
  EXPECT_TRUE(strony.skroty_stron().empty());
}

}  // namespace
}  // namespace quorvanta
