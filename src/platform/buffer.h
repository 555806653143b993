#pragma once
// A byte buffer of fixed capacity in a mapping of its own. A whole program file is downloaded
// into it; filled one 4 KiB page fault at a time, 200 MiB cost more time than the transfer
// itself, so the mapping asks for transparent huge pages.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/expected.h"

namespace platform {

class ByteBuffer {
 public:
  // Maps the capacity up front; the memory is touched only as bytes arrive. An empty capacity
  // needs no mapping. Fails with the system's text when the space cannot be had.
  static Expected<ByteBuffer> reserve(std::size_t capacity);

  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Appends the bytes when they fit; otherwise leaves the buffer as it was and gives false.
  bool append(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  const std::uint8_t* data() const { return data_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace platform
