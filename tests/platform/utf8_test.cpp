/*
 * Tests the platform UTF-8 helpers. utf8_decode returns its input with each maximal invalid
 * subpart replaced by R, the replacement character's bytes. valid_utf8 must agree with whether
 * decoding changed anything. next_code_point reports the value, byte length and validity of the
 * code point at an offset.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  // in and out are std::string so cases built with an explicit length keep embedded NUL bytes.
  std::string in;
  std::string out;
};

// Maximal subparts as the Encoding Standard counts them: one U+FFFD for a truncated sequence,
// one for each byte that can never start or continue one.
TEST(Utf8Decode, ReplacesEachMaximalInvalidSubpart) {
  const std::string r(R);
  const Case cases[] = {
      {"ascii and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid 2, 3, 4 bytes", "\xC5\x81\xE2\x82\xAC\xF0\x9F\x90\xBA", "\xC5\x81\xE2\x82\xAC\xF0\x9F\x90\xBA"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"C0 and C1 never start", "\xC0\xAF", r + r},
      {"F5 and above never start", "\xF5\x80", r + r},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + r},
      {"truncated 4-byte then ASCII", "\xF0\x9F\x90z", r + "z"},
      {"broken byte starts afresh", "\xE2\x28\xA1", r + "(" + r},
      {"overlong E0", "\xE0\x80\x80", r + r + r},
      {"surrogate ED A0", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8_decode(c.in), c.out) << c.name;
    // Valid exactly when decoding replaced nothing.
    EXPECT_EQ(platform::valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

// An invalid read gives 0xFFFD with valid false. Its length is the number of bytes consumed: a
// truncated lead plus its one good continuation counts 2 before 'z', while a byte that cannot
// begin a sequence counts 1.
TEST(Utf8Decode, ReadsCodePointsWithTheirLengths) {
  struct Read {
    std::string in;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Read reads[] = {
      {"z", U'z', 1, true},
      {"\xC5\x81", 0x141, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x90\xBA", 0x1F43A, 4, true},
      {"\xE2\x82z", 0xFFFD, 2, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& r : reads) {
    const auto cp = platform::next_code_point(r.in, 0);
    EXPECT_EQ(cp.value, r.value) << r.in;
    EXPECT_EQ(cp.length, r.length) << r.in;
    EXPECT_EQ(cp.valid, r.valid) << r.in;
  }
}

}  // namespace
