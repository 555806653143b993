// Login links: which link gives which pending code, and which payloads are dropped whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/linki.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

const std::string KOD_WIELKIE = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string LINK = "quorvanta-launcher://zaloguj";

struct Przypadek {
  const char* nazwa;
  std::vector<std::string> zdarzenia;  // payloads of the new-link event, in order
  std::optional<std::string> kod;      // pending afterwards
  int na_wierzch;                      // how often window "main" came forward
};

std::string lista(std::initializer_list<std::string> adresy) { return lista_json(adresy); }

// Every hexadecimal digit of the code written as a percent escape.
std::string zakodowany(const std::string& kod) {
  static const char cyfry[] = "0123456789abcdef";
  std::string wynik;
  for (unsigned char z : kod) wynik += std::string("%") + cyfry[z >> 4] + cyfry[z & 15];
  return wynik;
}

void PrintTo(const Przypadek& p, std::ostream* os) { *os << p.nazwa; }

class Linki : public ::testing::TestWithParam<Przypadek> {};

TEST_P(Linki, ZostawiajaOczekiwanyKodDoPrzekazania) {
  const auto& p = GetParam();
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  for (const auto& zdarzenie : p.zdarzenia) s.nadaj_linki(zdarzenie);
  EXPECT_EQ(s.stan().oczekujacy_kod(), p.kod);
  EXPECT_EQ(ile_razy_na_wierzch(s.okno()), p.na_wierzch);
  // Not ready: the link walk never asks for the address, so nothing is evaluated.
  EXPECT_TRUE(s.okno().scripts().empty());
}

const Przypadek PRZYPADKI[] = {
    {"poprawny", {lista({LINK + "?kod=" + KOD_A})}, KOD_A, 1},
    {"dwa poprawne kody, wygrywa drugi", {lista({LINK + "?kod=" + KOD_A, LINK + "?kod=" + KOD_B})}, KOD_B, 1},
    {"pozniejsza lista zastepuje", {lista({LINK + "?kod=" + KOD_A}), lista({LINK + "?kod=" + KOD_B})}, KOD_B, 2},
    {"kod dwa razy, decyduje pierwszy", {lista({LINK + "?kod=xyz&kod=" + KOD_A})}, std::nullopt, 1},
    {"kod dwa razy, pierwszy poprawny", {lista({LINK + "?kod=" + KOD_A + "&kod=" + KOD_B})}, KOD_A, 1},
    {"zly kod po poprawnym", {lista({LINK + "?kod=" + KOD_A, LINK + "?kod=zly"})}, KOD_A, 1},
    {"zly kod w pozniejszej liscie", {lista({LINK + "?kod=" + KOD_A}), lista({LINK + "?kod=zly"})}, KOD_A, 2},
    {"wielkie cyfry szesnastkowe", {lista({LINK + "?kod=" + KOD_WIELKIE})}, std::nullopt, 1},
    {"63 cyfry", {lista({LINK + "?kod=" + KOD_A.substr(1)})}, std::nullopt, 1},
    {"65 cyfr", {lista({LINK + "?kod=" + KOD_A + "a"})}, std::nullopt, 1},
    {"klucz w kodowaniu procentowym", {lista({LINK + "?%6B%6f%64=" + KOD_A})}, KOD_A, 1},
    {"klucz wielkimi literami", {lista({LINK + "?KOD=" + KOD_A})}, std::nullopt, 1},
    {"cyfry w kodowaniu procentowym", {lista({LINK + "?kod=" + zakodowany(KOD_B)})}, KOD_B, 1},
    {"plus w wartosci to spacja", {lista({LINK + "?kod=" + KOD_A.substr(1) + "+"})}, std::nullopt, 1},
    {"kolejny znak = nalezy do wartosci", {lista({LINK + "?kod=" + KOD_A.substr(1) + "="})}, std::nullopt, 1},
    {"samo kod decyduje pusta wartoscia", {lista({LINK + "?kod&kod=" + KOD_A})}, std::nullopt, 1},
    {"inne klucze przed kod", {lista({LINK + "?a=1&kodx=2&=3&kod=" + KOD_A})}, KOD_A, 1},
    {"puste kawalki sa pomijane", {lista({LINK + "?&&x=1&&kod=" + KOD_A + "&"})}, KOD_A, 1},
    {"schemat wielkimi literami", {lista({"QUORVANTA-Launcher://zaloguj?kod=" + KOD_A})}, KOD_A, 1},
    {"host wielkimi literami", {lista({"quorvanta-launcher://ZALOGUJ?kod=" + KOD_A})}, std::nullopt, 1},
    {"inny host", {lista({"quorvanta-launcher://wyloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"bez // nie ma hosta", {lista({"quorvanta-launcher:zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"pusty host", {lista({"quorvanta-launcher:///zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"port, sciezka i fragment", {lista({LINK + ":8080/a/b?kod=" + KOD_A + "#kod=" + KOD_B})}, KOD_A, 1},
    {"dane uzytkownika", {lista({"quorvanta-launcher://ja@zaloguj?kod=" + KOD_A})}, KOD_A, 1},
    {"fragment to nie zapytanie", {lista({LINK + "?x=1#&kod=" + KOD_A})}, std::nullopt, 1},
    {"bez zapytania", {lista({LINK + "/kod=" + KOD_A})}, std::nullopt, 1},
    {"puste zapytanie", {lista({LINK + "?"})}, std::nullopt, 1},
    {"inny schemat", {lista({"https://zaloguj/?kod=" + KOD_A})}, std::nullopt, 1},
    {"schemat, ktory tylko zaczyna sie jak nasz", {lista({"quorvanta-launcherx://zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"pusta lista", {"[]"}, std::nullopt, 1},
    {"bialy znak wokol elementow", {" \t\r\n[ \"" + LINK + "?kod=" + KOD_A + "\" ]\n"}, KOD_A, 1},
    {"nie tablica", {"\"" + LINK + "?kod=" + KOD_A + "\""}, std::nullopt, 0},
    {"obiekt", {"{\"url\":\"" + LINK + "?kod=" + KOD_A + "\"}"}, std::nullopt, 0},
    {"element, ktory nie jest adresem", {lista({LINK + "?kod=" + KOD_A, "nie adres"})}, std::nullopt, 0},
    {"adres wzgledny", {lista({"/zaloguj?kod=" + KOD_A})}, std::nullopt, 0},
    {"element, ktory nie jest tekstem", {"[\"" + LINK + "?kod=" + KOD_A + "\",1]"}, std::nullopt, 0},
    {"tekst po tablicy", {lista({LINK + "?kod=" + KOD_A}) + "x"}, std::nullopt, 0},
    {"dwie tablice", {lista({LINK + "?kod=" + KOD_A}) + lista({})}, std::nullopt, 0},
    {"nie JSON", {""}, std::nullopt, 0},
    {"lista w liscie", {"[" + lista({LINK + "?kod=" + KOD_A}) + "]"}, std::nullopt, 0},
    {"null w liscie", {"[\"" + LINK + "?kod=" + KOD_A + "\",null]"}, std::nullopt, 0},
    {"obiekt w liscie", {"[\"" + LINK + "?kod=" + KOD_A + "\",{}]"}, std::nullopt, 0},
    {"przecinek na koncu", {"[\"" + LINK + "?kod=" + KOD_A + "\",]"}, std::nullopt, 0},
    {"niezamknieta lista", {"[\"" + LINK + "?kod=" + KOD_A + "\""}, std::nullopt, 0},
    {"niezamkniety tekst", {"[\"" + LINK + "?kod=" + KOD_A}, std::nullopt, 0},
    {"znacznik kolejnosci bajtow", {"\xEF\xBB\xBF" + lista({LINK + "?kod=" + KOD_A})}, std::nullopt, 0},
    {"zly UTF-8 w tekscie", {"[\"" + LINK + "?kod=" + KOD_A + "#\xFF\"]"}, std::nullopt, 0},
    {"odrzucony ladunek zostawia czekajacy kod", {lista({LINK + "?kod=" + KOD_A}), "[1]"}, KOD_A, 1},
    {"ucieczka JSON w adresie", {"[\"quorvanta-launcher://zaloguj?\\u006bod=" + KOD_A + "\"]"}, KOD_A, 1},
};

INSTANTIATE_TEST_SUITE_P(Powloka, Linki, ::testing::ValuesIn(PRZYPADKI),
                         [](const auto& info) { return nazwa_testu(info.index, info.param.nazwa); });

// The payload as the deep-link plug-in writes it (nlohmann-json, a serialised URL per item: of
// what its writer escapes, only the backslash can occur) comes back as the same links.
TEST(PowlokaLinki, ListaZapisanaPrzezWtyczkeWracaCala) {
  const std::string surowe[] = {
      LINK + "?a=\\b\\&kod=" + KOD_B,
      LINK + "/\xC3\xA9?x=\"%22&kod=" + KOD_A + "#\\\"",
      LINK + "?p=\\" + std::string(100000, 'x') + "&kod=" + KOD_B,
  };
  for (const auto& tekst : surowe) {
    SCOPED_TRACE(tekst.substr(0, 80));
    const std::string href = url(tekst).href();
    ASSERT_NE(href.find('\\'), std::string::npos);
    Srodowisko s;
    ASSERT_TRUE(s.przygotuj());
    s.nadaj_linki(nlohmann::json::array({href}).dump());
    EXPECT_EQ(s.stan().oczekujacy_kod(), tekst.ends_with(KOD_B) ? KOD_B : KOD_A);
    EXPECT_EQ(ile_razy_na_wierzch(s.okno()), 1);
  }
}

TEST(PowlokaPoprawnyKod, ToSzescdziesiatCzteryMaleCyfrySzesnastkowe) {
  EXPECT_TRUE(poprawny_kod(KOD_B));
  EXPECT_FALSE(poprawny_kod(KOD_WIELKIE));
  EXPECT_FALSE(poprawny_kod(""));
  EXPECT_FALSE(poprawny_kod(std::string(64, 'g')));
  EXPECT_FALSE(poprawny_kod(std::string(63, 'a') + '\0'));
  EXPECT_FALSE(poprawny_kod(std::string(63, 'a') + "\xc3"));
}

TEST(PowlokaObsluzAdresy, ProbujePrzekazaniaPrzedWysunieciemOkna) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.zaladuj(ADRES_LAUNCHERA);
  s.okno().clear_calls();
  obsluz_adresy(s.app, {url(LINK + "?kod=" + KOD_A)});
  EXPECT_EQ(s.okno().calls(), (std::vector<std::string>{"url", "eval:" + skrypt_przekazania(KOD_A), "unminimize",
                                                        "show", "focus"}));
  EXPECT_EQ(s.stan().oczekujacy_kod(), std::nullopt);
}

}  // namespace
}  // namespace quorvanta::testy
