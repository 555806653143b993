#pragma once
// UTF-8 as the Encoding Standard reads it. One reader of code points serves every caller: the
// decoder with replacement, the validity test, and the callers that walk a text code point by
// code point.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct CodePoint {
  char32_t value;      // U+FFFD where the bytes are not valid
  std::size_t length;  // bytes read: the sequence, or the maximal invalid subpart
  bool valid;
};

// The code point whose sequence starts at bytes[i] (i < size). An invalid sequence reads as its
// maximal subpart, so that the byte that broke it starts the next one.
inline CodePoint next_code_point(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t needed;
  char32_t value;
  unsigned lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    needed = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    needed = 2;
    value = c & 0x0F;
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    needed = 3;
    value = c & 0x07;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t seen = 0;
  while (seen < needed && i + 1 + seen < bytes.size()) {
    const auto d = static_cast<unsigned char>(bytes[i + 1 + seen]);
    if (d < lower || d > upper) break;
    lower = 0x80;
    upper = 0xBF;
    value = (value << 6) | (d & 0x3F);
    ++seen;
  }
  if (seen < needed) return {kReplacementCharacter, 1 + seen, false};
  return {value, needed + 1, true};
}

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// "UTF-8 decode without BOM", into UTF-8 again: valid sequences are copied, each maximal invalid
// subpart becomes one U+FFFD.
inline std::string utf8_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint cp = next_code_point(bytes, i);
    if (cp.valid)
      out.append(bytes.data() + i, cp.length);
    else
      append_utf8(out, kReplacementCharacter);
    i += cp.length;
  }
  return out;
}

inline bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint cp = next_code_point(bytes, i);
    if (!cp.valid) return false;
    i += cp.length;
  }
  return true;
}

}  // namespace platform
