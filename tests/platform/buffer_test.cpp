/*
 * Tests the fixed-capacity byte buffer: it is reserved once, filled by appends, and refuses any
 * piece that would pass its capacity. The tests cover refused oversize pieces, zero and impossible
 * capacities, and the move operations, after which the source is empty.
 */
#include "platform/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using platform::ByteBuffer;

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Counting from 1 in 8 bits wraps after 255, so every position differs from its neighbours and a
  // misplaced byte shows up.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Filling the whole capacity, in odd pieces, must stay inside the mapping wherever the
// huge-page alignment put the start.
TEST(ByteBuffer, FillsExactlyItsCapacity) {
  // Capacities just under and over 4096, just past 2 MiB and at 5 MiB put the buffer's end at
  // varied offsets relative to page and huge-page boundaries.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, (std::size_t{2} << 20) + 1,
                               std::size_t{5} << 20}) {
    SCOPED_TRACE(capacity);
    auto buffer = ByteBuffer::reserve(capacity);
    ASSERT_TRUE(buffer);
    const auto bytes = counting(capacity);
    for (std::size_t at = 0; at < capacity;) {
      // An odd piece size of 16381 keeps appends from lining up with any page boundary; the last
      // piece takes whatever remains.
      const std::size_t piece = std::min<std::size_t>(capacity - at, 16381);
      ASSERT_TRUE(buffer->append({bytes.data() + at, piece}));
      at += piece;
    }
    EXPECT_EQ(buffer->size(), capacity);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer->bytes().begin(), buffer->bytes().end()), bytes);
    // A full buffer still accepts an empty piece, but one more byte is refused and leaves the size
    // unchanged.
    EXPECT_TRUE(buffer->append({}));
    const std::uint8_t one = 7;
    EXPECT_FALSE(buffer->append({&one, 1}));
    EXPECT_EQ(buffer->size(), capacity);
  }
}

// A piece that would overflow is refused whole rather than cut.
TEST(ByteBuffer, PieceThatWouldPassTheCapacityIsRefusedWhole) {
  auto buffer = ByteBuffer::reserve(10);
  ASSERT_TRUE(buffer);
  const auto bytes = counting(11);
  ASSERT_TRUE(buffer->append({bytes.data(), 6}));
  // 6 + 5 = 11 exceeds the capacity of 10, so nothing of the piece is stored and the size stays 6.
  EXPECT_FALSE(buffer->append({bytes.data() + 6, 5}));
  EXPECT_EQ(buffer->size(), 6u);
  EXPECT_TRUE(buffer->append({bytes.data() + 6, 4}));
  // The tenth counted byte has value 10, so this proves the second piece landed right after the
  // first.
  EXPECT_EQ(buffer->bytes().back(), 10);
}

TEST(ByteBuffer, EmptyCapacityTakesNothing) {
  auto buffer = ByteBuffer::reserve(0);
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(buffer->append({}));
  const std::uint8_t one = 1;
  EXPECT_FALSE(buffer->append({&one, 1}));
  EXPECT_EQ(buffer->size(), 0u);
  // A default-constructed buffer has no storage and shows no bytes.
  EXPECT_TRUE(ByteBuffer{}.bytes().empty());
}

TEST(ByteBuffer, ImpossibleCapacityFailsWithAText) {
  // Neither the largest size nor half of it can be mapped, and the failure text must carry the
  // operating system's error.
  for (std::size_t capacity : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2}) {
    auto buffer = ByteBuffer::reserve(capacity);
    ASSERT_FALSE(buffer);
    EXPECT_NE(buffer.error().text.find("os error"), std::string::npos) << buffer.error().text;
  }
}

TEST(ByteBuffer, MoveHandsOverTheBytesOnce) {
  auto reserved = ByteBuffer::reserve(3);
  ASSERT_TRUE(reserved);
  const auto bytes = counting(3);
  ASSERT_TRUE(reserved->append({bytes.data(), 2}));
  ByteBuffer moved = std::move(*reserved);
  // The moved-from buffer keeps neither bytes nor capacity, so it cannot release or write to the
  // storage a second time.
  EXPECT_EQ(reserved->size(), 0u);
  EXPECT_EQ(reserved->capacity(), 0u);
  EXPECT_EQ(moved.size(), 2u);
  ASSERT_TRUE(moved.append({bytes.data() + 2, 1}));
  ByteBuffer target;
  target = std::move(moved);
  EXPECT_EQ(std::vector<std::uint8_t>(target.bytes().begin(), target.bytes().end()), bytes);
  // Assigning an empty buffer gives up the old storage and leaves capacity 0.
  target = ByteBuffer{};
  EXPECT_EQ(target.capacity(), 0u);
}

}  // namespace
