// The shell core: plug-in list, managed state, events, the worker and window bookkeeping.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/exit_signals.h"
#include "shell/core.h"
#include "shell/testing/fake_backend.h"

namespace {

using shell::testing::build_fake_app;

// A plug-in that writes what happens to it into a shared log.
class LoggingPlugin : public shell::Plugin {
 public:
  LoggingPlugin(std::string name, std::string tag, std::shared_ptr<std::vector<std::string>> log, bool fail = false)
      : name_(std::move(name)), tag_(std::move(tag)), log_(std::move(log)), fail_(fail) {}
  std::string_view name() const override { return name_; }
  platform::Expected<void> start(const shell::AppHandle&) override {
    log_->push_back("start " + tag_);
    if (fail_) return platform::fail("no luck");
    return {};
  }
  void window_created(const shell::AppHandle&, shell::Window& w) override {
    log_->push_back("created " + tag_ + " " + w.label());
  }
  void window_closing(const shell::AppHandle&, shell::Window& w) override {
    log_->push_back("closing " + tag_ + " " + w.label());
  }
  void exit(const shell::AppHandle&) override { log_->push_back("exit " + tag_); }

 private:
  std::string name_, tag_;
  std::shared_ptr<std::vector<std::string>> log_;
  bool fail_;
};

using Log = std::shared_ptr<std::vector<std::string>>;

TEST(ShellPluginList, ASecondRegistrationReplacesTheFirstAndGoesToTheEnd) {
  auto log = std::make_shared<std::vector<std::string>>();
  shell::AppBuilder builder;
  builder.register_plugin(std::make_unique<LoggingPlugin>("a", "a1", log))
      .register_plugin(std::make_unique<LoggingPlugin>("b", "b", log))
      .register_plugin(std::make_unique<LoggingPlugin>("c", "c", log))
      .register_plugin(std::make_unique<LoggingPlugin>("a", "a2", log));
  EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"b", "c", "a"}));

  auto fake = build_fake_app(std::move(builder));
  ASSERT_TRUE(fake.app);
  EXPECT_EQ(*log, (std::vector<std::string>{"start b", "start c", "start a2"}));
}

TEST(ShellPluginList, AFailedStartEndsTheBuildAndLaterPluginsNeverStart) {
  auto log = std::make_shared<std::vector<std::string>>();
  shell::AppBuilder builder;
  builder.register_plugin(std::make_unique<LoggingPlugin>("first", "first", log))
      .register_plugin(std::make_unique<LoggingPlugin>("broken", "broken", log, true))
      .register_plugin(std::make_unique<LoggingPlugin>("last", "last", log));
  auto context = std::make_unique<shell::testing::FakeContext>();
  auto result = builder.build(std::move(context), std::make_unique<shell::testing::FakeBackend>());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "plug-in broken: no luck");
  EXPECT_EQ(*log, (std::vector<std::string>{"start first", "start broken"}));
}

TEST(ShellPluginList, StartedPluginsSeeWindowsAndExitOnce) {
  auto log = std::make_shared<std::vector<std::string>>();
  shell::AppBuilder builder;
  builder.register_plugin(std::make_unique<LoggingPlugin>("p", "p", log))
      .register_plugin(std::make_unique<LoggingPlugin>("q", "q", log));
  auto fake = build_fake_app(std::move(builder));
  ASSERT_TRUE(fake.app);
  log->clear();

  shell::WindowConfig config;
  config.label = "main";
  auto window = fake.app.create_window(config);
  ASSERT_TRUE(window);
  EXPECT_EQ(fake.app.find_window("main"), *window);
  EXPECT_EQ(fake.app.find_window("other"), nullptr);

  auto core = fake.app.core_for_run();
  core->window_closing(fake.app, **window);
  core->window_destroyed("main");
  EXPECT_EQ(fake.app.find_window("main"), nullptr);

  EXPECT_EQ(shell::run_app(fake.app), 0);
  core->run_exit_work(fake.app);
  EXPECT_EQ(*log, (std::vector<std::string>{"created p main", "created q main", "closing p main", "closing q main",
                                            "exit p", "exit q"}));
}

struct Counter {
  int value = 0;
};
struct Unmanaged {};

TEST(ShellManagedState, OneValuePerTypeEvenWhenThreadsRace) {
  shell::AppBuilder builder;
  builder.manage_state(Counter{7});
  auto fake = build_fake_app(std::move(builder));
  ASSERT_TRUE(fake.app);

  EXPECT_EQ(fake.app.get_state<Counter>().value, 7);
  EXPECT_FALSE(fake.app.manage_state(Counter{8}));
  EXPECT_EQ(fake.app.get_state<Counter>().value, 7);
  EXPECT_EQ(fake.app.try_get_state<Unmanaged>(), nullptr);

  constexpr int kThreads = 8;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i, app = fake.app] {
      start.wait();
      if (app.manage_state(std::string("thread ") + std::to_string(i))) ++winners;
      EXPECT_NE(app.try_get_state<std::string>(), nullptr);
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  // The winner's value stays, reachable through every handle copy.
  shell::AppHandle copy = fake.app;
  EXPECT_TRUE(copy.get_state<std::string>().starts_with("thread "));
  EXPECT_EQ(&copy.get_state<std::string>(), &fake.app.get_state<std::string>());
}

TEST(ShellEvents, ListenersRunSynchronouslyInRegistrationOrder) {
  auto fake = build_fake_app();
  ASSERT_TRUE(fake.app);
  std::vector<std::string> seen;
  fake.app.listen_event("x", [&](const shell::Event& e) { seen.push_back("1:" + e.payload); });
  auto second = fake.app.listen_event("x", [&](const shell::Event& e) { seen.push_back("2:" + e.payload); });
  fake.app.listen_event("y", [&](const shell::Event& e) { seen.push_back("y:" + e.payload); });
  fake.app.listen_event("x", [&](const shell::Event& e) { seen.push_back("3:" + e.name); });

  fake.app.emit_event("x", "[1]");
  EXPECT_EQ(seen, (std::vector<std::string>{"1:[1]", "2:[1]", "3:x"}));

  seen.clear();
  fake.app.unlisten_event(second);
  fake.app.emit_event("x", "[2]");
  fake.app.emit_event("z", "[3]");
  EXPECT_EQ(seen, (std::vector<std::string>{"1:[2]", "3:x"}));
}

TEST(ShellEvents, AListenerMayListenWhileAnEventIsDelivered) {
  auto fake = build_fake_app();
  ASSERT_TRUE(fake.app);
  int late_calls = 0;
  fake.app.listen_event("x", [&, app = fake.app](const shell::Event&) {
    app.listen_event("x", [&](const shell::Event&) { ++late_calls; });
  });
  fake.app.emit_event("x", "null");
  EXPECT_EQ(late_calls, 0);  // a listener added during delivery waits for the next event
  fake.app.emit_event("x", "null");
  EXPECT_EQ(late_calls, 1);
}

TEST(ShellWorker, TasksRunOnAnotherThreadOneAfterAnother) {
  auto fake = build_fake_app();
  ASSERT_TRUE(fake.app);
  auto order = std::make_shared<std::vector<int>>();
  std::promise<std::thread::id> first_thread, second_thread;
  auto first = first_thread.get_future(), second = second_thread.get_future();
  fake.app.spawn_task([&, order] {
    order->push_back(1);
    first_thread.set_value(std::this_thread::get_id());
  });
  fake.app.spawn_task([&, order] {
    order->push_back(2);
    second_thread.set_value(std::this_thread::get_id());
  });
  auto a = first.get(), b = second.get();
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_EQ(a, b);
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

TEST(ShellLoop, SetupHookRunsOnceWhenTheLoopStartsAndExitRequestsEndIt) {
  shell::AppBuilder builder;
  int setup_calls = 0;
  builder.set_setup_hook([&](shell::AppHandle& app) -> platform::Expected<void> {
    ++setup_calls;
    EXPECT_TRUE(app.on_main_thread());
    std::thread([app] { app.request_exit(3); }).join();
    return {};
  });
  auto fake = build_fake_app(std::move(builder));
  ASSERT_TRUE(fake.app);
  EXPECT_EQ(setup_calls, 0);
  EXPECT_EQ(shell::run_app(fake.app), 3);
  EXPECT_EQ(setup_calls, 1);
}

namespace exit_path {

// Waits for a condition that another thread brings about.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The launcher's signals end the loop as a close does: status 0, plug-ins' exit work done.
TEST(ShellExit, TerminationSignalsEndTheLoopWithZeroAfterTheExitWork) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    auto log = std::make_shared<std::vector<std::string>>();
    shell::AppBuilder builder;
    builder.register_plugin(std::make_unique<LoggingPlugin>("p", "p", log));
    shell::testing::FakeBackend* backend = nullptr;
    builder.set_setup_hook([&, signo](shell::AppHandle& app) -> platform::Expected<void> {
      log->push_back("setup");
      ::raise(signo);
      EXPECT_TRUE(eventually([&] { return app.exit_begun(); }));
      // The loop's own quit, not an empty queue, is what ends it.
      EXPECT_TRUE(eventually([&] { return backend->posted_count() > 0; }));
      return {};
    });
    auto owned = std::make_unique<shell::testing::FakeBackend>();
    backend = owned.get();
    auto fake = build_fake_app(std::move(builder), nullptr, std::move(owned));
    ASSERT_TRUE(fake.app);
    EXPECT_EQ(shell::run_app(fake.app), 0);
    EXPECT_EQ(backend->quit_code, std::optional<int>(0));
    EXPECT_EQ(*log, (std::vector<std::string>{"start p", "setup", "exit p"}));
  }
}

// Work that would outlive the end (the update task) asks exit_begun: it is true from the first
// moment of every end, long before the loop has taken the request.
TEST(ShellExit, TheEndHasBegunFromItsFirstMoment) {
  auto requested = build_fake_app();
  ASSERT_TRUE(requested.app);
  EXPECT_FALSE(requested.app.exit_begun());
  std::thread([app = requested.app] { app.request_exit(0); }).join();
  EXPECT_TRUE(requested.app.exit_begun());
  EXPECT_FALSE(requested.backend->quit_code.has_value());
  requested.backend->run_posted();
  EXPECT_EQ(requested.backend->quit_code, std::optional<int>(0));

  shell::AppBuilder builder;
  bool begun_before_the_loop_saw_it = false;
  builder.set_setup_hook([&](shell::AppHandle& app) -> platform::Expected<void> {
    EXPECT_FALSE(app.exit_begun());
    ::kill(::getpid(), SIGTERM);
    begun_before_the_loop_saw_it = eventually([&] { return app.exit_begun(); });
    return {};
  });
  auto signalled = build_fake_app(std::move(builder));
  ASSERT_TRUE(signalled.app);
  EXPECT_EQ(shell::run_app(signalled.app), 0);
  EXPECT_TRUE(begun_before_the_loop_saw_it);
}

// Signals that arrive while the end runs (a session's service manager sends SIGTERM and then
// SIGHUP; an impatient user presses Ctrl+C twice) wait for it: the exit work finishes and the
// status is 0.
class StormDuringExitWork : public shell::Plugin {
 public:
  explicit StormDuringExitWork(std::vector<int> rest) : rest_(std::move(rest)) {}
  std::string_view name() const override { return "storm"; }
  platform::Expected<void> start(const shell::AppHandle&) override { return {}; }
  void exit(const shell::AppHandle&) override {
    for (int signo : rest_) {
      ::kill(::getpid(), signo);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fputs("exit work done\n", stderr);
  }

 private:
  std::vector<int> rest_;
};

TEST(ShellExitDeathTest, LaterSignalsNeverInterruptTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    const char* name;
    std::vector<int> signals;
  } storms[] = {
      {"SIGTERM then SIGHUP", {SIGTERM, SIGHUP}},
      {"10 x SIGTERM", std::vector<int>(10, SIGTERM)},
      {"SIGINT twice", {SIGINT, SIGINT}},
  };
  for (const auto& storm : storms) {
    SCOPED_TRACE(storm.name);
    EXPECT_EXIT(
        {
          shell::AppBuilder builder;
          builder.register_plugin(std::make_unique<StormDuringExitWork>(
              std::vector<int>(storm.signals.begin() + 1, storm.signals.end())));
          builder.set_setup_hook([first = storm.signals.front()](shell::AppHandle& app) -> platform::Expected<void> {
            ::kill(::getpid(), first);
            eventually([&] { return app.exit_begun(); });
            return {};
          });
          auto fake = build_fake_app(std::move(builder));
          const int code = shell::run_app(fake.app);
          fake.app.core_for_run()->end(fake.app, code);
        },
        ::testing::ExitedWithCode(0), "^exit work done\n$");
  }
}

// The end is bounded by itself: exit work that never returns does not keep the process.
class StuckExitWork : public shell::Plugin {
 public:
  std::string_view name() const override { return "stuck"; }
  platform::Expected<void> start(const shell::AppHandle&) override { return {}; }
  void exit(const shell::AppHandle&) override {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::fputs("the end outlived its limit\n", stderr);
  }
};

TEST(ShellExitDeathTest, AnEndThatDoesNotFinishEndsAtItsLimitWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shell::AppBuilder builder;
        builder.register_plugin(std::make_unique<StuckExitWork>());
        builder.set_setup_hook([](shell::AppHandle& app) -> platform::Expected<void> {
          app.request_exit(4);
          return {};
        });
        auto fake = build_fake_app(std::move(builder));
        fake.app.core_for_run()->end_limit = std::chrono::milliseconds(200);
        const int code = shell::run_app(fake.app);
        fake.app.core_for_run()->end(fake.app, code + 10);
      },
      ::testing::ExitedWithCode(4), "^$");
}

// Before the shell runs (the clean-up's wait, the single-instance lock, the context) there is
// nothing to save: an exit signal ends the process at once, with 0. One ignored by whoever
// started the process stays ignored.
TEST(ShellExitDeathTest, BeforeTheLoopAnExitSignalEndsAtOnceWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    EXPECT_EXIT(
        {
          if (!platform::take_exit_signals()) std::_Exit(3);
          ::kill(::getpid(), signo);
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

TEST(ShellExitDeathTest, ASignalIgnoredAtTheStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        if (!platform::take_exit_signals()) std::_Exit(3);
        struct sigaction hup;
        struct sigaction term;
        ::sigaction(SIGHUP, nullptr, &hup);
        ::sigaction(SIGTERM, nullptr, &term);
        std::fprintf(stderr, "SIGHUP %s, SIGTERM %s\n", hup.sa_handler == SIG_IGN ? "ignored" : "taken",
                     term.sa_handler == SIG_DFL || term.sa_handler == SIG_IGN ? "not taken" : "taken");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^SIGHUP ignored, SIGTERM taken\n$");
}

// Ends the end's wait on the worker: what a download on it is waiting for never comes.
class ExitSignal : public shell::Plugin {
 public:
  explicit ExitSignal(std::shared_ptr<std::promise<void>> at_exit) : at_exit_(std::move(at_exit)) {}
  std::string_view name() const override { return "exit-signal"; }
  platform::Expected<void> start(const shell::AppHandle&) override { return {}; }
  void exit(const shell::AppHandle&) override { at_exit_->set_value(); }

 private:
  std::shared_ptr<std::promise<void>> at_exit_;
};

TEST(ShellExitDeathTest, TheEndWaitsBrieflyForARunningTaskThenEndsAnyway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto at_exit = std::make_shared<std::promise<void>>();
        shell::AppBuilder builder;
        builder.register_plugin(std::make_unique<ExitSignal>(at_exit));
        auto fake = build_fake_app(std::move(builder));
        std::promise<void> running;
        fake.app.spawn_task([&running, exit_began = at_exit->get_future().share()] {
          running.set_value();
          exit_began.wait();
          std::fputs("task saw the exit work\n", stderr);
          for (;;) ::pause();  // a download that never ends
        });
        running.get_future().wait();
        fake.app.exit_now(5);
      },
      ::testing::ExitedWithCode(5), "^task saw the exit work\n$");
}

TEST(ShellExitDeathTest, AnExceptionOnTheWorkerIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto fake = build_fake_app();
        fake.app.spawn_task([] { throw std::runtime_error("boom"); });
        for (;;) ::pause();
      },
      "^thread 'worker' failed at [^\n]*:[0-9]+:[0-9]+:\nthread body threw: boom\n$");
}

TEST(ShellExit, AnExitRequestOnceTheLoopHasEndedLeavesTheStatusToTheEnd) {
  auto fake = build_fake_app();
  ASSERT_TRUE(fake.app);
  EXPECT_EQ(shell::run_app(fake.app), 0);
  fake.backend->loop_takes_work = false;  // as a backend whose loop has ended
  std::thread([app = fake.app] { app.request_exit(7); }).join();
  fake.app.request_exit(7);
  EXPECT_FALSE(fake.backend->quit_code.has_value());
}

}  // namespace exit_path

}  // namespace
