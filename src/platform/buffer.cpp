#include "platform/buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace platform {

namespace {

// The huge-page size of x86-64 (and of arm64 with 4 KiB pages); where it differs the advice
// still holds, only the alignment is not the best.
constexpr std::size_t kHugePage = 2u << 20;

}  // namespace

Expected<ByteBuffer> ByteBuffer::reserve(std::size_t capacity) {
  ByteBuffer buffer;
  if (capacity == 0) return buffer;
  // One huge page more, so the data can start on a huge-page boundary.
  if (capacity > SIZE_MAX - kHugePage) return fail(io_error_text(std::make_error_code(std::errc::not_enough_memory)));
  const std::size_t mapped = capacity + kHugePage;
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return fail(io_error_text(std::error_code(errno, std::generic_category())));
  buffer.mapping_ = mapping;
  buffer.mapped_ = mapped;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  buffer.data_ = reinterpret_cast<std::uint8_t*>(aligned);
  buffer.capacity_ = capacity;
  // Only advice: a kernel without transparent huge pages gives small ones, as before.
  (void)::madvise(buffer.data_, capacity, MADV_HUGEPAGE);
  return buffer;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
  if (mapping_) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > capacity_ - size_) return false;
  if (bytes.empty()) return true;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace platform
