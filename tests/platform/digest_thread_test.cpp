#include "platform/digest_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of_size(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
  return bytes;
}

// Pieces of uneven sizes through rings small enough to wrap many times, pieces larger than the
// ring among them: the digest is that of the bytes in one go.
TEST(Sha256Thread, SameDigestAsInOneGo) {
  const struct {
    const char* name;
    std::size_t size, ring, piece;
  } cases[] = {
      {"nothing", 0, 64, 1},
      {"one byte", 1, 64, 1},
      {"pieces that do not divide the ring", 100000, 4096, 1000},
      {"pieces of one byte", 5000, 7, 1},
      {"pieces larger than the ring", 100000, 1000, 4097},
      {"one piece, the default ring", 9u << 20, platform::Sha256Thread::kDefaultRing, 9u << 20},
      {"a ring of one byte", 3000, 1, 333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytes_of_size(c.size);
    platform::Sha256Thread sha(c.ring);
    for (std::size_t at = 0; at < bytes.size(); at += c.piece)
      sha.add(std::span(bytes).subspan(at, std::min(c.piece, bytes.size() - at)));
    EXPECT_EQ(sha.finish(), platform::sha256_digest(bytes));
  }
}

// The process's threads, by id.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Only a thread that never ends, or a drop that never returns, comes near this, even under load.
constexpr auto kBound = std::chrono::seconds(60);

// A joined thread may still be listed for a moment after the join.
bool ended(const std::string& id) {
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (std::filesystem::exists("/proc/self/task/" + id)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Dropped without finish (a failed download) with the thread waiting for bytes, with the ring
// full, or megabytes behind: the drop returns, and the digesting thread has ended by then instead
// of being left waiting on, or reading, the freed object. Repeated, so that a freed object's
// memory is soon reused by the next one.
TEST(Sha256Thread, DroppedHalfWay) {
  const struct {
    const char* name;
    std::size_t ring, added;
  } cases[] = {
      {"nothing added, the thread waiting", 4096, 0},
      {"the ring full", 4096, 50000},
      {"a ring of one byte", 1, 200},
      {"megabytes behind in the default ring", platform::Sha256Thread::kDefaultRing, 9u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytes_of_size(c.added);
    for (int round = 0; round < 20; ++round) {
      const auto before = thread_ids();
      // Shared with the dropper, which may outlive this test when the drop hangs.
      struct Drop {
        std::unique_ptr<platform::Sha256Thread> sha;
        std::promise<void> done;
      };
      auto drop = std::make_shared<Drop>();
      drop->sha = std::make_unique<platform::Sha256Thread>(c.ring);
      std::vector<std::string> started;
      std::ranges::set_difference(thread_ids(), before, std::back_inserter(started));
      ASSERT_EQ(started.size(), 1u) << "the digest runs on a thread of its own";
      drop->sha->add(bytes);

      auto done = drop->done.get_future();
      std::thread dropper([drop] {
        drop->sha.reset();
        drop->done.set_value();
      });
      if (done.wait_for(kBound) != std::future_status::ready) {
        dropper.detach();
        FAIL() << "the drop did not return";
      }
      dropper.join();
      ASSERT_TRUE(ended(started[0])) << "the digesting thread outlived the drop";
    }
  }
}

}  // namespace
