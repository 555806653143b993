#pragma once
// Pieces shared by the URL parser's source files; not part of the public interface.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.h"

#include "platform/expected.h"
#include "platform/url/percent.h"
#include "platform/url/url.h"

namespace platform::url_detail {

// URL Standard, "percent-encode sets". The fragment and query sets each extend the C0 control
// set; the special-query and path sets extend the query set; userinfo extends path, and
// component extends userinfo.
enum class EncodeSet : std::uint8_t {
  C0Control = 1 << 0,
  Fragment = 1 << 1,
  Query = 1 << 2,
  SpecialQuery = 1 << 3,
  Path = 1 << 4,
  Userinfo = 1 << 5,
  Component = 1 << 6,
};

// One byte per input byte: bit N set when the byte is in set N.
extern const std::array<std::uint8_t, 256> kEncodeSets;

inline bool in_set(unsigned char c, EncodeSet set) {
  return (kEncodeSets[c] & static_cast<std::uint8_t>(set)) != 0;
}

// UTF-8 percent-encode of a byte string: the input is UTF-8, so encoding byte by byte is the
// same as encoding each code point's UTF-8 bytes.
void percent_encode_append(std::string& out, std::string_view in, EncodeSet set);

inline bool is_ascii_alpha(unsigned char c) {
  return static_cast<unsigned>((c | 0x20) - 'a') < 26u;
}
inline bool is_ascii_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
using platform::ascii_lower;

// URL Standard, "host parser". Appends the host's serialisation to `out` and tells its kind.
// `not_special` selects the opaque-host parser for a host that is not in brackets.
Expected<HostKind, UrlError> parse_host(std::string_view input, bool not_special,
                                        std::string& out);

}  // namespace platform::url_detail
