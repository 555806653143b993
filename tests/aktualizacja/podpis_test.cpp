// The signature over a release record, with the test key pair.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "aktualizacja/podpis.h"
#include "podpisywanie.h"

namespace quorvanta {
namespace {

using testy::base64;
using testy::podpis_ed25519;

// Sample hex digest placed in the record by wzor; most cases only change it (uppercase, first
// character) and never need its value.
constexpr const char* SHA = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Builds a valid record signed with the test key; every parameterized case starts from a fresh
// copy and mutates it.
Wydanie wzor() {
  Wydanie w;
  w.wersja = "1.0.4";
  w.url = "https://launcher.quorvanta.pl/pobierz/quorvanta-launcher";
  w.sha256 = SHA;
  w.rozmiar = 1048576;
  testy::podpisz(w);
  return w;
}

// Signs arbitrary text rather than a record, so cases can sign a text that differs from what
// tekst_podpisany produces and expect rejection.
std::string podpis_tekstu(std::string_view tekst) { return base64(podpis_ed25519(tekst)); }

// The signed text is label, fixed platform, version, hash and size joined by "\n" with no trailing
// newline; fields go in untrimmed, so " 1.0.4 " keeps its spaces.
TEST(AktualizacjaTekstPodpisany, PiecLiniiBezKoncowegoZnakuNowejLinii) {
  Wydanie w = wzor();
  w.sha256 = "ABcd";
  EXPECT_EQ(tekst_podpisany(w), "quorvanta-launcher-aktualizacja-v1\nlinux-x86_64\n1.0.4\nABcd\n1048576");
  w.rozmiar = 0;
  w.wersja = " 1.0.4 ";
  EXPECT_EQ(tekst_podpisany(w), "quorvanta-launcher-aktualizacja-v1\nlinux-x86_64\n 1.0.4 \nABcd\n0");
  // 34 is the length of the first line of the expected text.
  EXPECT_EQ(ETYKIETA_PODPISU.size(), 34u);
}

// The embedded public key must equal the fixture file byte for byte, so the key the code checks
// against is the one the test private key matches.
TEST(AktualizacjaSprawdzPodpis, WbudowanyKluczTestuToKluczTestowy) {
  std::ifstream plik(QV_SOURCE_DIR "/tests/fixtures/klucz-testowy.pub.txt", std::ios::binary);
  std::stringstream tresc;
  tresc << plik.rdbuf();
  EXPECT_EQ(KLUCZ_PUBLICZNY, tresc.str());
  EXPECT_EQ(KLUCZ_PUBLICZNY.size(), 45u);
}

// One table row: a mutation applied to the sample record and whether sprawdz_podpis must accept
// the result.
struct PrzypadekPodpisu {
  const char* nazwa;
  void (*zmiana)(Wydanie&);
  bool wazny;
};

// Whitespace, including Unicode whitespace, may surround the signature but not sit inside it; a
// 64-byte signature is 88 Base64 characters, so resize(86) strips only the "==" padding.
const PrzypadekPodpisu PRZYPADKI[] = {
    {"niezmieniony", [](Wydanie&) {}, true},
    {"bialy_znak_wokol", [](Wydanie& w) { w.podpis = " \t\r\n" + w.podpis + "\n \v\f"; }, true},
    {"unicode_bialy_znak_wokol", [](Wydanie& w) { w.podpis = "\u00a0\u3000" + w.podpis + "\u2028\u0085"; }, true},
    {"nowa_linia_w_srodku", [](Wydanie& w) { w.podpis.insert(40, "\n"); }, false},
    {"spacja_w_srodku", [](Wydanie& w) { w.podpis.insert(40, " "); }, false},
    {"bez_dopelnienia", [](Wydanie& w) { w.podpis.resize(86); }, false},
    {"63_bajty",
     [](Wydanie& w) {
       auto b = podpis_ed25519(tekst_podpisany(w));
       b.pop_back();
       w.podpis = base64(b);
     },
     false},
    {"65_bajtow",
     [](Wydanie& w) {
       auto b = podpis_ed25519(tekst_podpisany(w));
       b.push_back(0);
       w.podpis = base64(b);
     },
     false},
    {"s_plus_l",
     [](Wydanie& w) {
       // Adds this 32-byte constant to the second half of the signature as little-endian numbers
       // with carry; the altered signature must be rejected.
       static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
       auto b = podpis_ed25519(tekst_podpisany(w));
       unsigned przeniesienie = 0;
       for (int i = 0; i < 32; ++i) {
         unsigned suma = b[32 + i] + L[i] + przeniesienie;
         b[32 + i] = static_cast<std::uint8_t>(suma);
         przeniesienie = suma >> 8;
       }
       w.podpis = base64(b);
     },
     false},
    {"zmieniony_url", [](Wydanie& w) { w.url = "https://gdzie.indziej/plik"; }, true},
    {"zmieniona_wersja", [](Wydanie& w) { w.wersja = "1.0.5"; }, false},
    {"zmieniony_skrot", [](Wydanie& w) { w.sha256[0] = '6'; }, false},
    {"skrot_wielkimi_literami_podpisany_malymi",
     [](Wydanie& w) {
       // Hash case is not normalized: an uppercased hash fails against a lowercase signature and
       // passes only after re-signing.
       for (char& c : w.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
     },
     false},
    {"skrot_wielkimi_literami_podpisany_wielkimi",
     [](Wydanie& w) {
       for (char& c : w.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       testy::podpisz(w);
     },
     true},
    {"zmieniony_rozmiar", [](Wydanie& w) { w.rozmiar += 1; }, false},
    {"rozmiar_zero_podpisany",
     [](Wydanie& w) {
       w.rozmiar = 0;
       testy::podpisz(w);
     },
     true},
    {"podpisany_z_koncowa_nowa_linia", [](Wydanie& w) { w.podpis = podpis_tekstu(tekst_podpisany(w) + "\n"); }, false},
    {"podpisany_z_crlf",
     [](Wydanie& w) {
       std::string t;
       for (char c : tekst_podpisany(w)) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
       w.podpis = podpis_tekstu(t);
     },
     false},
    {"podpisana_inna_platforma",
     [](Wydanie& w) {
       // Same fields signed under another platform name, so the platform line must match the one
       // checked.
       w.podpis = podpis_tekstu("quorvanta-launcher-aktualizacja-v1\nwindows-x86_64\n1.0.4\n" + w.sha256 + "\n1048576");
     },
     false},
    {"pusty", [](Wydanie& w) { w.podpis.clear(); }, false},
    {"nie_base64", [](Wydanie& w) { w.podpis[10] = '*'; }, false},
};

// Empty fixture; each PRZYPADKI row becomes one test named after its nazwa field.
class AktualizacjaSprawdzaniePodpisu : public ::testing::TestWithParam<PrzypadekPodpisu> {};

TEST_P(AktualizacjaSprawdzaniePodpisu, Wynik) {
  Wydanie w = wzor();
  GetParam().zmiana(w);
  EXPECT_EQ(sprawdz_podpis(w), GetParam().wazny);
}

// Names become test names, so they must stay unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AktualizacjaPodpis, AktualizacjaSprawdzaniePodpisu, ::testing::ValuesIn(PRZYPADKI),
                         [](const auto& info) { return std::string(info.param.nazwa); });

// The two-argument overload checks against a supplied key text, so other keys and malformed key
// texts can be tried.
TEST(AktualizacjaSprawdzPodpis, InnyKluczAlboZlyTekstKluczaDajeFalsz) {
  Wydanie w = wzor();
  ASSERT_TRUE(sprawdz_podpis(w, KLUCZ_PUBLICZNY));
  std::string klucz(KLUCZ_PUBLICZNY);
  std::ifstream plik(QV_SOURCE_DIR "/config/klucz-publiczny.txt", std::ios::binary);
  std::stringstream wydania;
  wydania << plik.rdbuf();
  // The release key from config is a different key, so the test-key signature must fail against
  // it.
  const std::string klucze[] = {
      wydania.str(),               // the release key
      "",                          // nothing
      klucz.substr(0, 40) + "\n",  // not Base64 of 32 bytes
      base64(std::vector<std::uint8_t>(31, 7)),
      base64(std::vector<std::uint8_t>(33, 7)),
      klucz.substr(0, 43) + "%\n",
  };
  for (const auto& k : klucze) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(sprawdz_podpis(w, k));
  }
  // 32 bytes encode to 44 Base64 characters; those 44 wrapped in spaces and CRLF are still
  // accepted.
  EXPECT_TRUE(sprawdz_podpis(w, " " + klucz.substr(0, 44) + " \r\n"));
}

}  // namespace
}  // namespace quorvanta
