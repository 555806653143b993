/*
 * Exercises platform::spawn_thread, which starts a named thread with a requested stack size and
 * returns either a handle whose join gives the body's result or an error with text. One body
 * checks that the stack size and name took effect and can use 4 MiB of stack. A stack size the
 * system refuses must come back as an error, and a dropped handle must not block the test.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>

namespace {

constexpr std::size_t kEightMiB = 8 * 1024 * 1024;

// Touches 4 MiB of its own stack frame, more than a default 2 MiB or 1 MiB stack holds.
[[gnu::noinline]] int use_four_mib_of_stack() {
  constexpr std::size_t size = 4 * 1024 * 1024;
  // volatile keeps the stores and reads from being optimised away, so the 4 MiB frame is really
  // touched.
  volatile char frame[size];
  for (std::size_t i = 0; i < size; i += 512) frame[i] = static_cast<char>(i >> 9);
  int sum = 0;
  for (std::size_t i = 0; i < size; i += 512) sum += frame[i];
  return sum;
}

TEST(SpawnThread, RunsDeepStackBodyAndGivesItsResult) {
  int expected = 0;
  for (std::size_t i = 0; i < 4 * 1024 * 1024; i += 512) expected += static_cast<char>(i >> 9);

  auto thread = platform::spawn_thread<std::unique_ptr<int>>(kEightMiB, "kontekst", [] {
    std::size_t stack = 0;
    pthread_attr_t attr;
    // Reads the running thread's actual stack size; GE allows for the system rounding the request
    // up.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    EXPECT_GE(stack, kEightMiB);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "kontekst");
    return std::make_unique<int>(use_four_mib_of_stack());
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().text;
  auto result = thread->join();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, expected);
}

TEST(SpawnThread, StackSizeTheSystemRefusesIsAnError) {
  // A 1-byte stack is refused by thread creation, and the error text carries the OS message with
  // its errno.
  auto thread = platform::spawn_thread<int>(1, "tiny", [] { return 0; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().text, "Invalid argument (os error 22)");
}

// A handle dropped without a join detaches its thread instead of blocking or ending the process.
TEST(SpawnThread, ThreadsMayBeDroppedUnjoined) {
  {
    auto thread = platform::spawn_thread<int>(1 << 20, "dropped", [] { return 1; });
    ASSERT_TRUE(thread.has_value());
  }
  auto other = platform::spawn_thread<bool>(1 << 20, "join", [] { return true; });
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->join());
}

}  // namespace
