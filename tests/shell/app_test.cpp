// The shell core: plug-in list, managed state, events, the worker and window bookkeeping.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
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

// The end is bounded by its progress, not by a clock: exit work that has stopped is cut, with a
// status that says so and one line naming what was not saved; exit work that keeps writing is
// not, however long it takes.
class ExitWork : public shell::Plugin {
 public:
  explicit ExitWork(std::function<void()> work) : work_(std::move(work)) {}
  std::string_view name() const override { return "exit-work"; }
  platform::Expected<void> start(const shell::AppHandle&) override { return {}; }
  void exit(const shell::AppHandle&) override { work_(); }

 private:
  std::function<void()> work_;
};

// Writes and flushes a file over and over for the time given: slow, but never stopped.
void write_slowly_for(std::chrono::milliseconds how_long) {
  char name[] = "/tmp/qv-end-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  const std::string block(256 * 1024, 'x');
  for (const auto until = std::chrono::steady_clock::now() + how_long; std::chrono::steady_clock::now() < until;) {
    (void)!::write(fd, block.data(), block.size());
    ::fdatasync(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
}

[[noreturn]] void end_with(std::unique_ptr<shell::Plugin> plugin, int code, std::function<void()> on_shutdown = {}) {
  shell::AppBuilder builder;
  if (plugin) builder.register_plugin(std::move(plugin));
  auto fake = build_fake_app(std::move(builder));
  fake.backend->on_shutdown = std::move(on_shutdown);
  auto& core = *fake.app.core_for_run();
  core.end_stall = std::chrono::milliseconds(400);
  core.end_ceiling = std::chrono::seconds(60);
  core.end(fake.app, code);
}

TEST(ShellExitDeathTest, AnEndThatStopsIsCutNonZeroSayingWhatWasNotSaved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto stuck = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  struct {
    const char* where;
    int code, status;
    bool in_shutdown;
    const char* line;
  } cases[] = {
      {"exit work, code 0", 0, 1, false,
       "^com\\.example\\.test: the end made no progress for 0\\.4 s; not saved: the window state\n$"},
      {"exit work, code 4", 4, 4, false, "not saved: the window state\n$"},
      {"the backend's end", 0, 1, true, "not saved: the web profile \\(the login\\), the window state\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EXIT(
        {
          if (c.in_shutdown)
            end_with(nullptr, c.code, stuck);
          else
            end_with(std::make_unique<ExitWork>(stuck), c.code);
        },
        ::testing::ExitedWithCode(c.status), c.line);
  }
}

TEST(ShellExitDeathTest, AnEndThatKeepsWritingIsNeverCut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Six times the stall limit, in each step of the end.
  EXPECT_EXIT(end_with(std::make_unique<ExitWork>([] {
                         write_slowly_for(std::chrono::milliseconds(2400));
                         std::fputs("exit work done\n", stderr);
                       }),
                       0,
                       [] {
                         write_slowly_for(std::chrono::milliseconds(2400));
                         std::fputs("backend done\n", stderr);
                       }),
              ::testing::ExitedWithCode(0), "^backend done\nexit work done\n$");
}

// Even an end that writes has a ceiling.
TEST(ShellExitDeathTest, AnEndPastItsCeilingIsCut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fake = build_fake_app();
        fake.backend->on_shutdown = [] { write_slowly_for(std::chrono::seconds(30)); };
        auto& core = *fake.app.core_for_run();
        core.end_stall = std::chrono::seconds(20);
        core.end_ceiling = std::chrono::milliseconds(1500);
        core.end(fake.app, 0);
      },
      ::testing::ExitedWithCode(1), "^com\\.example\\.test: the end went on past 1\\.5 s; not saved: the web profile \\(the login\\), the window state\n$");
}

// The login (the web profile, in the backend's end) is written before the window state (exit
// work), and the state of the windows still open is taken before either.
TEST(ShellExitDeathTest, TheProfileIsWrittenBeforeTheWindowState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto log = std::make_shared<std::vector<std::string>>();
        shell::AppBuilder builder;
        builder.register_plugin(std::make_unique<LoggingPlugin>("a", "a", log));
        auto fake = build_fake_app(std::move(builder));
        shell::WindowConfig config;
        config.label = "main";
        if (!fake.app.create_window(config)) std::_Exit(3);
        fake.backend->on_shutdown = [log] { log->push_back("backend"); };
        fake.app.core_for_run()->end_stall = std::chrono::seconds(30);
        auto print = std::make_unique<ExitWork>([log] {
          for (const auto& entry : *log) std::fprintf(stderr, "%s\n", entry.c_str());
        });
        // Registered after the logger: its exit work sees the logger's.
        fake.app.core_for_run()->plugins.push_back(std::move(print));
        ++fake.app.core_for_run()->started_plugins;
        fake.app.core_for_run()->end(fake.app, 0);
      },
      ::testing::ExitedWithCode(0), "^start a\ncreated a main\nclosing a main\nbackend\nexit a\n$");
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

// Starts the task on the worker and, once it says it runs, ends with the code; the end is cut
// after stall without progress.
[[noreturn]] void end_beside(std::function<void(const shell::AppHandle&, std::promise<void>& running)> task,
                             std::chrono::milliseconds stall, int code) {
  auto fake = build_fake_app();
  fake.app.core_for_run()->end_stall = stall;
  std::promise<void> running;
  fake.app.spawn_task([app = fake.app, &running, task = std::move(task)] { task(app, running); });
  running.get_future().wait();
  fake.app.exit_now(code);
}

// Held work that stops is cut like any other part of the end; the line says what it was doing,
// and that the rest was saved.
TEST(ShellExitDeathTest, HeldWorkThatStopsIsCutSayingWhatItDid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      end_beside(
          [](const shell::AppHandle& app, std::promise<void>& held) {
            auto hold = app.hold_end("the renames");
            if (!hold) std::_Exit(3);
            hold->now("the flush of the folder");
            held.set_value();
            for (;;) ::pause();
          },
          std::chrono::milliseconds(400), 0),
      ::testing::ExitedWithCode(1),
      "^com\\.example\\.test: the end made no progress for 0\\.4 s; not saved: nothing; unfinished: the flush of "
      "the folder\n$");
}

// A file-size limit (RLIMIT_FSIZE) makes a write fail, not the process end where it stands.
TEST(ShellExitDeathTest, AWritePastTheFileSizeLimitFailsAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!platform::take_exit_signals()) std::_Exit(3);
        rlimit small{};
        small.rlim_cur = small.rlim_max = 64;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(4);
        char name[] = "/tmp/qv-fsize-XXXXXX";
        const int fd = ::mkstemp(name);
        ::unlink(name);
        const std::string block(4096, 'x');
        const ssize_t written = ::write(fd, block.data(), block.size());
        const ssize_t past = ::write(fd, block.data(), block.size());
        const bool too_big = past < 0 && errno == EFBIG;
        std::fprintf(stderr, "%zd %zd %s\n", written, past, too_big ? "EFBIG" : "?");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^64 -1 EFBIG\n$");
}

// A task that holds nothing (a download) is left behind by the end.
TEST(ShellExitDeathTest, TheEndLeavesATaskThatHoldsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      end_beside(
          [](const shell::AppHandle&, std::promise<void>& running) {
            running.set_value();
            for (;;) ::pause();  // a download that never ends
          },
          std::chrono::seconds(30), 5),
      ::testing::ExitedWithCode(5), "^$");
}

// Work under a hold (a replacement's renames) is waited for however long it writes, counted
// from the end's start or not; a hold is refused once the end has begun, in one step with it.
TEST(ShellExitDeathTest, TheEndWaitsForHeldWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      end_beside(
          [](const shell::AppHandle& app, std::promise<void>& held) {
            auto hold = app.hold_end("the held work");
            if (!hold) std::_Exit(3);
            held.set_value();
            while (!app.exit_begun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (app.hold_end("more")) std::_Exit(4);
            write_slowly_for(std::chrono::milliseconds(2000));
            std::fputs("held work done\n", stderr);
          },
          std::chrono::milliseconds(400), 0),
      ::testing::ExitedWithCode(0), "^held work done\n$");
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
