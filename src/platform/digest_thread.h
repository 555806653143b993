#pragma once
// SHA-256 of a stream on a thread of its own, so that the digest overlaps whatever produces the
// bytes: each piece is copied into a ring the thread digests from. When no thread can be started
// the pieces are digested where they are given.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto.h"
#include "platform/thread.h"

namespace platform {

class Sha256Thread {
 public:
  static constexpr std::size_t kDefaultRing = 4u << 20;

  explicit Sha256Thread(std::size_t ring_size = kDefaultRing);
  Sha256Thread(const Sha256Thread&) = delete;
  Sha256Thread& operator=(const Sha256Thread&) = delete;
  ~Sha256Thread();

  // Waits while the ring is full.
  void add(std::span<const std::uint8_t> piece);
  // The digest of everything added; only once.
  std::array<std::uint8_t, 32> finish();

 private:
  bool digest();
  void stop();

  Sha256 sha_;
  std::vector<std::uint8_t> ring_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t added_ = 0, taken_ = 0;
  bool end_ = false;
  std::optional<JoinableThread<bool>> thread_;
};

}  // namespace platform
