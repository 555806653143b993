#pragma once
// Percent-decoding, shared by the URL parser, the host parser and the app:// origin.
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform {

inline bool is_ascii_hex(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u || static_cast<unsigned>((c | 0x20) - 'a') < 6u;
}
// Only for a digit is_ascii_hex accepts.
inline int hex_value(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u ? c - '0' : (c | 0x20) - 'a' + 10;
}

enum class PlusRule { Literal, Space };

// "%XX" becomes the byte; a '%' without two hex digits after it stays. The form encoding also
// reads '+' as a space.
inline std::string percent_decode(std::string_view input, PlusRule plus = PlusRule::Literal) {
  std::string bytes;
  bytes.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c == '+' && plus == PlusRule::Space) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
               is_ascii_hex(input[i + 2])) {
      bytes += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// Percent-decodes (no '+' rule) and reads the bytes as UTF-8, replacing every invalid sequence
// with U+FFFD.
inline std::string percent_decode_utf8(std::string_view input) {
  return utf8_decode(percent_decode(input));
}

}  // namespace platform
