// A second start brings window "main" forward, whatever its command line held.
#include <gtest/gtest.h>

#include "main/drugie_uruchomienie.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

const std::vector<std::string> NA_WIERZCH{"unminimize", "show", "focus"};

TEST(PowlokaPokazOkno, RestoresShowsAndFocusesInThisOrder) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.okno().clear_calls();
  pokaz_okno(s.app);
  EXPECT_EQ(s.okno().calls(), NA_WIERZCH);
}

TEST(PowlokaPokazOkno, GoesOnPastEachFailure) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.okno().clear_calls();
  s.okno().set_operations_fail(true);
  pokaz_okno(s.app);
  EXPECT_EQ(s.okno().calls(), NA_WIERZCH);
}

TEST(PowlokaPokazOkno, WithoutWindowMainDoesNothing) {
  Srodowisko s;
  pokaz_okno(s.app);
  na_drugie_uruchomienie(s.app, {"/usr/bin/quorvanta-launcher"}, "/");
  EXPECT_TRUE(s.backend->windows.empty());
}

TEST(PowlokaNaDrugieUruchomienie, BringsTheWindowForwardOnceAndReadsNoArgument) {
  const std::string link = link_logowania(KOD_A);
  const std::vector<std::vector<std::string>> wiersze_polecen = {
      {},
      {"/usr/bin/quorvanta-launcher"},
      {"/usr/bin/quorvanta-launcher", link},
      {"/usr/bin/quorvanta-launcher", link, "--inny"},
      {"/usr/bin/quorvanta-launcher", "quorvanta-launcher://zaloguj?kod=" + KOD_A.substr(0, 10), KOD_A.substr(10)},
      {"/usr/bin/quorvanta-launcher", "https://zaloguj/?kod=" + KOD_A},
      {"/usr/bin/quorvanta-launcher", "nie adres"},
  };
  for (const auto& argumenty : wiersze_polecen) {
    Srodowisko s;
    ASSERT_TRUE(s.przygotuj());
    s.okno().clear_calls();
    na_drugie_uruchomienie(s.app, argumenty, "/home/ja");
    EXPECT_EQ(s.okno().calls(), NA_WIERZCH) << argumenty.size();
    EXPECT_EQ(s.stan().oczekujacy_kod(), std::nullopt) << argumenty.size();
  }
}

}  // namespace
}  // namespace quorvanta::testy
