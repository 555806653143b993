#pragma once
// ASCII case: only "A" to "Z" change, whatever the locale, so that bytes of UTF-8 stay as they are.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline void append_ascii_lower(std::string& out, std::string_view s) {
  for (char c : s) out += ascii_lower(c);
}

inline std::string ascii_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_ascii_lower(out, s);
  return out;
}

// The bytes as lower-case hexadecimal digits, two per byte.
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// Whether s ends with suffix, which is written in lower case, in any ASCII case.
inline bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != suffix[i]) return false;
  return true;
}

}  // namespace platform
