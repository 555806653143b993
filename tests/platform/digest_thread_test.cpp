#include "platform/digest_thread.h"

#include <gtest/gtest.h>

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

// Dropped without finish (a failed download): the thread ends with it.
TEST(Sha256Thread, DroppedHalfWay) {
  const auto bytes = bytes_of_size(50000);
  for (int i = 0; i < 50; ++i) {
    platform::Sha256Thread sha(4096);
    sha.add(bytes);
  }
}

}  // namespace
