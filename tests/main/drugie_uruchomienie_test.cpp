// A second start brings window "main" forward, whatever its command line held.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include "../shell_plugins/test_support.h"
#include "main/drugie_uruchomienie.h"
#include "main/glowne_okno.h"
#include "main/okno.h"
#include "main/przekazanie.h"
#include "shell/plugins/plugins.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

const std::vector<std::string> NA_WIERZCH{"unminimize", "show", "focus"};

TEST(PowlokaPokazOkno, PrzywracaPokazujeIAktywujeWTejKolejnosci) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.okno().clear_calls();
  pokaz_okno(s.app);
  EXPECT_EQ(s.okno().calls(), NA_WIERZCH);
}

TEST(PowlokaPokazOkno, IdzieDalejPoKazdymNiepowodzeniu) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  s.okno().clear_calls();
  s.okno().set_operations_fail(true);
  pokaz_okno(s.app);
  EXPECT_EQ(s.okno().calls(), NA_WIERZCH);
}

// A second start with a login link handled before window "main" exists (the first copy is still
// starting): the second copy still gets its answer and ends with 0, and the link waits for the
// setup step, whose walk takes its code.
TEST(PowlokaNaDrugieUruchomienie, PrzedOknemMainPrzekazanieTezKonczySieDobrze) {
  qv_test::TempDir folder;
  ::chmod(folder.path().c_str(), 0700);
  qv_test::ScopedEnv runtime("XDG_RUNTIME_DIR", folder.path().string());
  qv_test::ScopedEnv data("XDG_DATA_HOME", (folder.path() / "data").string());
  qv_test::ScopedEnv config("XDG_CONFIG_HOME", (folder.path() / "config").string());
  auto kontekst = std::make_unique<shell::testing::FakeContext>();
  kontekst->id = "com.example.drugie-" + std::to_string(::getpid());
  kontekst->plugins["deep-link"] = {{"desktop", {{"schemes", {"quorvanta-launcher"}}}}};
  shell::AppBuilder budowniczy;
  budowniczy.register_plugin(shell::init_single_instance(&na_drugie_uruchomienie));
  budowniczy.register_plugin(shell::init_deep_link());
  budowniczy.manage_state(Przekazanie{});
  auto pierwsza = shell::testing::build_fake_app(std::move(budowniczy), std::move(kontekst));
  ASSERT_TRUE(pierwsza.app);

  pid_t druga = ::fork();
  if (druga == 0) {
    qv_test::set_args({"/usr/bin/quorvanta-launcher", link_logowania(KOD_B)});
    auto kontekst = std::make_unique<shell::testing::FakeContext>();
    kontekst->id = "com.example.drugie-" + std::to_string(::getppid());
    shell::AppBuilder budowniczy;
    budowniczy.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
    auto app = shell::testing::build_fake_app(std::move(budowniczy), std::move(kontekst));
    std::_Exit(7);  // ran as an ordinary instance
  }
  int status = -1;
  bool skonczona = qv_test::eventually([&] {
    pierwsza.backend->run_posted();
    return ::waitpid(druga, &status, WNOHANG) == druga;
  });
  if (!skonczona) ::kill(druga, SIGKILL);
  ASSERT_TRUE(skonczona);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pierwsza.backend->windows.empty());

  shell::AppHandle app = pierwsza.app;
  ASSERT_TRUE(quorvanta::przygotuj(app, [](shell::AppHandle) {}));
  auto& okno = *pierwsza.backend->windows.at(0);
  EXPECT_EQ(app.get_state<Przekazanie>().oczekujacy_kod(), KOD_B);
  okno.simulate_page_load(shell::PageLoadEvent::Started, ADRES_LAUNCHERA);
  okno.simulate_page_load(shell::PageLoadEvent::Finished, ADRES_LAUNCHERA);
  EXPECT_EQ(okno.scripts(), std::vector{skrypt_przekazania(KOD_B)});
}

TEST(PowlokaNaDrugieUruchomienie, WysuwaOknoRazINieCzytaArgumentow) {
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
