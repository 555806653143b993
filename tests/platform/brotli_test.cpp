/*
 * Tests Brotli decompression against streams made by the reference encoder. It checks round trips
 * for empty, tiny, highly compressible and incompressible input, and the first output capacity. It
 * also checks that truncated, garbage, padded or doubled streams are refused. The local compress
 * helper produces every stream the decoder sees.
 */
#include "platform/brotli.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using platform::decompress_brotli;

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain, int quality = BROTLI_DEFAULT_QUALITY) {
  // The encoder's worst-case bound plus some slack, so compression never runs out of room; the
  // vector is then shrunk to the real size.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  // A failure is reported through EXPECT, because a helper that returns a value cannot use ASSERT.
  EXPECT_EQ(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                                  &size, out.data()),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // A fixed seed keeps the random bytes the same on every run.
  std::mt19937 gen(7);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

TEST(Brotli, RoundTrips) {
  std::vector<std::uint8_t> text;
  // The index modulo 17 stays within the pattern's 17 characters and never reaches its terminator,
  // giving 20000 bytes of repeated markup.
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("<p>Quorvanta</p>\n"[i % 17]));
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},                   // empty file
      {'x'},
      text,                 // compresses far below its size: the buffer has to grow many times
      random_bytes(48290),  // incompressible: stored almost as is, like the logo
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const auto stored = compress(plain);
    auto decoded = decompress_brotli(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, plain);
  }
}

// The decoder's first buffer is sized to the compressed input, so output no larger than the input
// fits without reallocating.
TEST(Brotli, FirstCapacityIsTheStoredSize) {
  // An incompressible file decodes to slightly fewer bytes than stored: no growth needed.
  const auto plain = random_bytes(1000);
  const auto stored = compress(plain);
  // Guards the premise: 1000 random bytes must compress to more than 1000 bytes, or the capacity
  // check below would test nothing.
  ASSERT_GT(stored.size(), plain.size());
  auto decoded = decompress_brotli(stored);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->capacity(), stored.size());
}

TEST(Brotli, RefusesBrokenStreams) {
  std::vector<std::uint8_t> plain(5000);
  // Bytes cycle modulo 251 so the stream is neither trivial nor random.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
  const auto stored = compress(plain);

  auto truncated = stored;
  truncated.resize(stored.size() - 1);
  auto half = stored;
  half.resize(stored.size() / 2);
  // Both the trailing zero byte and a second full stream must be refused: any bytes after the end
  // of the first stream count as an error.
  auto trailing = stored;
  trailing.push_back(0);
  auto two_streams = stored;
  two_streams.insert(two_streams.end(), stored.begin(), stored.end());
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i', 0xFF, 0xFF};

  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"empty", {}},
      {"garbage", garbage},
      {"last byte missing", truncated},
      {"half", half},
      {"trailing byte", trailing},
      {"two streams", two_streams},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decompress_brotli(bytes).has_value()) << name;
}

}  // namespace
