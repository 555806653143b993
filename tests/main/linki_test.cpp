// Login links: which link gives which pending code, and which payloads are dropped whole.
#include <gtest/gtest.h>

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

TEST_P(Linki, LeaveTheExpectedCodePending) {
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
    {"valid", {lista({LINK + "?kod=" + KOD_A})}, KOD_A, 1},
    {"two valid codes, the second wins", {lista({LINK + "?kod=" + KOD_A, LINK + "?kod=" + KOD_B})}, KOD_B, 1},
    {"a later list replaces", {lista({LINK + "?kod=" + KOD_A}), lista({LINK + "?kod=" + KOD_B})}, KOD_B, 2},
    {"kod twice, the first decides", {lista({LINK + "?kod=xyz&kod=" + KOD_A})}, std::nullopt, 1},
    {"kod twice, the first valid", {lista({LINK + "?kod=" + KOD_A + "&kod=" + KOD_B})}, KOD_A, 1},
    {"an invalid code after a valid one", {lista({LINK + "?kod=" + KOD_A, LINK + "?kod=zly"})}, KOD_A, 1},
    {"an invalid code in a later list", {lista({LINK + "?kod=" + KOD_A}), lista({LINK + "?kod=zly"})}, KOD_A, 2},
    {"upper-case hex", {lista({LINK + "?kod=" + KOD_WIELKIE})}, std::nullopt, 1},
    {"63 digits", {lista({LINK + "?kod=" + KOD_A.substr(1)})}, std::nullopt, 1},
    {"65 digits", {lista({LINK + "?kod=" + KOD_A + "a"})}, std::nullopt, 1},
    {"percent-escaped key", {lista({LINK + "?%6B%6f%64=" + KOD_A})}, KOD_A, 1},
    {"upper-case key", {lista({LINK + "?KOD=" + KOD_A})}, std::nullopt, 1},
    {"percent-escaped digits", {lista({LINK + "?kod=" + zakodowany(KOD_B)})}, KOD_B, 1},
    {"a plus in the value is a space", {lista({LINK + "?kod=" + KOD_A.substr(1) + "+"})}, std::nullopt, 1},
    {"a further = belongs to the value", {lista({LINK + "?kod=" + KOD_A.substr(1) + "="})}, std::nullopt, 1},
    {"bare kod decides with an empty value", {lista({LINK + "?kod&kod=" + KOD_A})}, std::nullopt, 1},
    {"other keys before kod", {lista({LINK + "?a=1&kodx=2&=3&kod=" + KOD_A})}, KOD_A, 1},
    {"empty pieces are skipped", {lista({LINK + "?&&x=1&&kod=" + KOD_A + "&"})}, KOD_A, 1},
    {"upper-case scheme", {lista({"QUORVANTA-Launcher://zaloguj?kod=" + KOD_A})}, KOD_A, 1},
    {"upper-case host", {lista({"quorvanta-launcher://ZALOGUJ?kod=" + KOD_A})}, std::nullopt, 1},
    {"another host", {lista({"quorvanta-launcher://wyloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"no // means no host", {lista({"quorvanta-launcher:zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"empty host", {lista({"quorvanta-launcher:///zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"port, path and fragment", {lista({LINK + ":8080/a/b?kod=" + KOD_A + "#kod=" + KOD_B})}, KOD_A, 1},
    {"user information", {lista({"quorvanta-launcher://ja@zaloguj?kod=" + KOD_A})}, KOD_A, 1},
    {"the fragment is not the query", {lista({LINK + "?x=1#&kod=" + KOD_A})}, std::nullopt, 1},
    {"no query", {lista({LINK + "/kod=" + KOD_A})}, std::nullopt, 1},
    {"empty query", {lista({LINK + "?"})}, std::nullopt, 1},
    {"another scheme", {lista({"https://zaloguj/?kod=" + KOD_A})}, std::nullopt, 1},
    {"a scheme that only starts like ours", {lista({"quorvanta-launcherx://zaloguj?kod=" + KOD_A})}, std::nullopt, 1},
    {"empty list", {"[]"}, std::nullopt, 1},
    {"white space around tokens", {" \t\r\n[ \"" + LINK + "?kod=" + KOD_A + "\" ]\n"}, KOD_A, 1},
    {"not an array", {"\"" + LINK + "?kod=" + KOD_A + "\""}, std::nullopt, 0},
    {"an object", {"{\"url\":\"" + LINK + "?kod=" + KOD_A + "\"}"}, std::nullopt, 0},
    {"an element that is not a URL", {lista({LINK + "?kod=" + KOD_A, "nie adres"})}, std::nullopt, 0},
    {"a relative URL", {lista({"/zaloguj?kod=" + KOD_A})}, std::nullopt, 0},
    {"an element that is not a string", {"[\"" + LINK + "?kod=" + KOD_A + "\",1]"}, std::nullopt, 0},
    {"text after the array", {lista({LINK + "?kod=" + KOD_A}) + "x"}, std::nullopt, 0},
    {"two arrays", {lista({LINK + "?kod=" + KOD_A}) + lista({})}, std::nullopt, 0},
    {"not JSON", {""}, std::nullopt, 0},
    {"a dropped payload keeps the pending code", {lista({LINK + "?kod=" + KOD_A}), "[1]"}, KOD_A, 1},
    {"a JSON escape in the URL", {"[\"quorvanta-launcher://zaloguj?\\u006bod=" + KOD_A + "\"]"}, KOD_A, 1},
};

INSTANTIATE_TEST_SUITE_P(Powloka, Linki, ::testing::ValuesIn(PRZYPADKI),
                         [](const auto& info) { return nazwa_testu(info.index, info.param.nazwa); });

TEST(PowlokaPoprawnyKod, IsSixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(poprawny_kod(KOD_B));
  EXPECT_FALSE(poprawny_kod(KOD_WIELKIE));
  EXPECT_FALSE(poprawny_kod(""));
  EXPECT_FALSE(poprawny_kod(std::string(64, 'g')));
  EXPECT_FALSE(poprawny_kod(std::string(63, 'a') + '\0'));
  EXPECT_FALSE(poprawny_kod(std::string(63, 'a') + "\xc3"));
}

TEST(PowlokaObsluzAdresy, TriesTheHandOverBeforeBringingTheWindowForward) {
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
