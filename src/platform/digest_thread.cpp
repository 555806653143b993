#include "platform/digest_thread.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// The thread digests at most this much per turn, so the ring frees up as it goes.
constexpr std::size_t kTurn = 1u << 20;
constexpr std::size_t kStack = 256u << 10;

}  // namespace

Sha256Thread::Sha256Thread(std::size_t ring_size) : ring_(std::max<std::size_t>(ring_size, 1)) {
  auto thread = spawn_thread<bool>(kStack, "sha256", [this] { return digest(); });
  if (thread) thread_.emplace(std::move(*thread));
}

Sha256Thread::~Sha256Thread() { stop(); }

void Sha256Thread::add(std::span<const std::uint8_t> piece) {
  if (!thread_) {
    sha_.update(piece);
    return;
  }
  while (!piece.empty()) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return added_ - taken_ < ring_.size(); });
    const std::size_t start = added_ % ring_.size();
    const std::size_t n = std::min({piece.size(), ring_.size() - (added_ - taken_), ring_.size() - start});
    lock.unlock();
    // Only this side writes behind the free end; the digesting thread reads before it.
    std::memcpy(ring_.data() + start, piece.data(), n);
    lock.lock();
    added_ += n;
    lock.unlock();
    wake_.notify_all();
    piece = piece.subspan(n);
  }
}

std::array<std::uint8_t, 32> Sha256Thread::finish() {
  stop();
  return sha_.finish();
}

bool Sha256Thread::digest() {
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return added_ > taken_ || end_; });
    if (added_ == taken_) return true;  // the end, and all of it digested
    const std::size_t start = taken_ % ring_.size();
    const std::size_t n = std::min({added_ - taken_, ring_.size() - start, kTurn});
    lock.unlock();
    sha_.update({ring_.data() + start, n});
    lock.lock();
    taken_ += n;
    lock.unlock();
    wake_.notify_all();
  }
}

void Sha256Thread::stop() {
  if (!thread_) return;
  {
    std::lock_guard lock(mutex_);
    end_ = true;
  }
  wake_.notify_all();
  (void)thread_->join();
  thread_.reset();
}

}  // namespace platform
