#pragma once
// Encoding Standard, "UTF-8 decode without BOM", into UTF-8 again: valid sequences are copied,
// each maximal invalid subpart becomes one U+FFFD, and the byte that broke a sequence is read
// again as the start of the next.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline std::string utf8_decode(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t needed;
    unsigned lower = 0x80, upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      needed = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      needed = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      needed = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < n) {
      const auto d = static_cast<unsigned char>(bytes[i + 1 + seen]);
      if (d < lower || d > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed)
      out.append(bytes.data() + i, needed + 1);
    else
      out += kReplacement;
    i += 1 + seen;
  }
  return out;
}

}  // namespace platform
