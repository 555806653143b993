/*
 * Death tests for fail_fast check the report it writes: the thread's name or "<unnamed>", the
 * source position, and then the message. The thread name comes from command-line capture for the
 * main thread, from spawn_thread, or from set_thread_name. The tests also check that fail_fast
 * ends the process by SIGABRT without running exit handlers or an installed abort handler. A last
 * test checks how set_thread_name cuts names to the system's 15-byte limit.
 */
#include "platform/fail_fast.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/processes.h"
#include "platform/thread.h"

namespace {

// Backslash-escapes every regex metacharacter, so file paths and messages are matched literally.
std::string escaped(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The expected report: a line naming the thread and "file:line:column", then the message, each
// ending with a newline.
std::string report_pattern(const char* thread, const platform::SourcePosition& where, const char* message) {
  return "thread '" + escaped(thread) + "' failed at " + escaped(where.file) + ":" +
         std::to_string(where.line) + ":" + std::to_string(where.column) + ":\n" + escaped(message) + "\n";
}

// 17 is the byte length of the text; write is used because it is callable from any exit path.
void on_exit_marker() { ::write(STDERR_FILENO, "exit handler ran\n", 17); }

TEST(FailFastDeathTest, ReportNamesThreadAndPosition) {
  const auto where = platform::SourcePosition::current();
  EXPECT_DEATH(platform::fail_fast("adres launchera: invalid domain character", where),
               report_pattern("<unnamed>", where, "adres launchera: invalid domain character"));
}

TEST(FailFastDeathTest, DefaultPositionIsTheCaller) {
  // The report must point at the line of the call, not into fail_fast itself.
  const int line = __LINE__ + 1;
  EXPECT_DEATH(platform::fail_fast("x"), std::string("fail_fast_test\\.cpp:") + std::to_string(line) + ":[0-9]+:\nx\n");
}

// The same main thread shows as "<unnamed>" without capture and as "main" after it; a multi-line
// message is written unchanged.
TEST(FailFastDeathTest, MainThreadIsNamedByCommandLineCapture) {
  const auto where = platform::SourcePosition::current();
  auto capture_then_fail = [&] {
    std::string arg = "launcher";
    char* argv[] = {arg.data(), nullptr};
    platform::set_command_line_args(1, argv);
    platform::fail_fast("multi\nline", where);
  };
  EXPECT_DEATH(capture_then_fail(),
      report_pattern("main", where, "multi\nline"));
}

TEST(FailFastDeathTest, NamedAndUnnamedThreads) {
  const auto where = platform::SourcePosition::current();
  auto fail_in_named_thread = [&] {
    // Threads started through spawn_thread carry the name they were given.
    auto t = platform::spawn_thread<int>(1 << 20, "kontekst", [&] {
      platform::fail_fast("from a named thread", where);
      return 0;
    });
    if (t) t->join();
  };
  EXPECT_DEATH(fail_in_named_thread(),
      report_pattern("kontekst", where, "from a named thread"));
  EXPECT_DEATH(std::thread([&] { platform::fail_fast("from a plain thread", where); }).join(),
               report_pattern("<unnamed>", where, "from a plain thread"));
  EXPECT_DEATH(std::thread([&] {
                 platform::set_thread_name("worker");
                 platform::fail_fast("renamed", where);
               }).join(),
               report_pattern("worker", where, "renamed"));
}

// Exiting with 3 instead of dying by the signal would make the first check fail, so fail_fast must
// not let an installed SIGABRT handler take over.
void abort_handler(int) { _exit(3); }

TEST(FailFastDeathTest, AbortsWithoutHandlersOrExitCode) {
  EXPECT_EXIT(
      {
        std::atexit(on_exit_marker);
        ::signal(SIGABRT, abort_handler);
        platform::fail_fast("stop");
      },
      testing::KilledBySignal(SIGABRT), "stop\n");
  // The anchored pattern allows only the report line and the message, so the exit handler's marker
  // must never appear.
  EXPECT_EXIT(
      {
        std::atexit(on_exit_marker);
        platform::fail_fast("stop");
      },
      [](int status) { return WIFSIGNALED(status); }, "^[^\n]*\nstop\n$");
}

// The system name is cut to at most 15 bytes. Eight two-byte sequences (16 bytes) come out as
// seven (14 bytes), so the cut never splits a multibyte sequence.
TEST(ThreadName, SystemNameIsCutToFifteenBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"worker", "worker"},
      {"a-very-long-thread-name", "a-very-long-thr"},
      {"\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85", "\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85"},
  };
  for (const auto& [name, system] : cases) {
    std::string seen;
    std::thread([&] {
      platform::set_thread_name(name);
      char buf[16] = {};
      // Reads the name back from the system, 16 bytes including the terminator.
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    }).join();
    EXPECT_EQ(seen, system) << name;
  }
}

}  // namespace
