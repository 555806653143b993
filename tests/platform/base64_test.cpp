/*
 * Checks that Base64 decoding accepts only canonical standard-alphabet text with exact padding and
 * zero leftover bits, and that encoding gives padded output of the expected length that decodes
 * back to the same bytes.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

using platform::decode_base64;

// The bytes of a text with no terminator, to compare against decoder output.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, DecodesCanonicalText) {
  struct Case {
    const char* text;
    const char* decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"QQ==", "A"},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  // The trace names the failing input, since every case runs under one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decode_base64(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, bytes(c.decoded));
  }
}

TEST(Base64, RefusesEverythingElse) {
  const char* cases[] = {
      "Zg",          // no pad
      "Zm8",         // no pad
      "Zg=",         // one pad short
      "Zg===",       // too many pads
      "====",
      "A===",
      "Zg==Zg==",    // pad inside
      "Z===",
      "Zm=v",
      "QR==",        // leftover bits not zero
      "Zh==",
      "Zm9=",
      " Zm9v",       // white space anywhere
      "Zm9v ",
      "Zm 9v",
      "Zm9v\n",
      "Zm\r\n9v",
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zm9.",
      "Zm9\xC3\xA9",
  };
  for (const char* c : cases) EXPECT_FALSE(decode_base64(c).has_value()) << c;
}

// Lengths 0 to 69 cover every remainder modulo 3, so each padding form is encoded and decoded many
// times.
TEST(Base64, EncodesAndRoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 70; ++i) {
    const std::string text = platform::encode_base64(data.data(), data.size());
    // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    auto back = decode_base64(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
    // The value wraps in 8 bits, which varies the bytes across the whole range.
    data.push_back(static_cast<std::uint8_t>(i * 37 + 250));
  }
  const auto foobar = bytes("foobar");
  // Prefixes of "foobar" must give the same text as the decoding cases for "foob" and "fooba".
  EXPECT_EQ(platform::encode_base64(foobar.data(), 4), "Zm9vYg==");
  EXPECT_EQ(platform::encode_base64(foobar.data(), 5), "Zm9vYmE=");
}

}  // namespace
