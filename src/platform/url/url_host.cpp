// The URL Standard's host parser: domains (through IDNA), IPv4, IPv6 and opaque hosts.
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/url/url_internal.h"
#include "platform/utf8.h"

namespace platform::url_detail {
namespace {

// URL Standard, "forbidden host code point".
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// URL Standard, "forbidden domain code point" (ASCII only; every other code point is allowed).
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;  // past every valid IPv4 value

// URL Standard, "IPv4 number parser". Values past 2^32 are capped: they fail either way.
bool parse_ipv4_number(std::string_view in, std::uint64_t& out) {
  if (in.empty()) return false;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : in) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return false;
    }
    value = value * radix + digit;
    if (value > kNumberCap) value = kNumberCap;
  }
  out = value;
  return true;
}

// URL Standard, "ends in a number checker".
bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty()) return false;  // the input was "." alone: one empty part
  }
  std::string_view last = in.substr(in.find_last_of('.') == std::string_view::npos
                                        ? 0
                                        : in.find_last_of('.') + 1);
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

// URL Standard, "IPv4 parser".
Expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    std::string_view part = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4) return unexpected(UrlError::Ipv4TooManyParts);
    if (!parse_ipv4_number(part, numbers[count])) return unexpected(UrlError::Ipv4NonNumericPart);
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return unexpected(UrlError::Ipv4OutOfRange);
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return unexpected(UrlError::Ipv4OutOfRange);
  }
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// URL Standard, "IPv4 serializer".
void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    unsigned byte = (address >> (8 * i)) & 0xFF;
    if (byte >= 100) out += static_cast<char>('0' + byte / 100);
    if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
    out += static_cast<char>('0' + byte % 10);
    if (i != 0) out += '.';
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// URL Standard, "IPv6 parser".
Expected<Ipv6, UrlError> parse_ipv6(std::string_view in) {
  const auto fail = unexpected(UrlError::Ipv6Invalid);
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return fail;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// URL Standard, "IPv6 serializer", with the brackets of the host serializer.
void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

// URL Standard, "opaque-host parser".
Expected<HostKind, UrlError> parse_opaque_host(std::string_view in, std::string& out) {
  for (unsigned char c : in) {
    if (is_forbidden_host(c)) return unexpected(UrlError::HostInvalidCodePoint);
  }
  percent_encode_append(out, in, EncodeSet::C0Control);
  return in.empty() ? HostKind::Empty : HostKind::Opaque;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// UTS #46 ToASCII through libidn2, non-transitional. Returns libidn2's code.
int idn2_to_ascii(std::string_view domain, int flags, std::string& out) {
  std::string input(domain);  // libidn2 wants a C string; the caller has kept NUL out
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                          reinterpret_cast<std::uint8_t**>(&raw), flags);
  std::unique_ptr<char, FreeDeleter> result(raw);
  if (rc == IDN2_OK) out += result ? result.get() : "";
  return rc;
}

// Code points of the right-to-left scripts (bidirectional classes R, AL and AN live here).
bool is_rtl_block(char32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
         (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
         (cp >= 0x1E800 && cp <= 0x1EFFF);
}

// UTS #46 deviation characters (and U+1E9E, which now maps to one): the only code points that
// transitional and non-transitional processing treat differently.
bool is_deviation(char32_t cp) {
  return cp == 0x00DF || cp == 0x03C2 || cp == 0x200C || cp == 0x200D || cp == 0x1E9E;
}

template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = next_code_point(s, i);
    if (pred(cp.value)) return true;
    i += cp.length;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One label of a domain that libidn2 refused as a whole.
bool label_to_ascii(std::string_view label, std::string& out) {
  const bool xn = label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                  ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
  if (is_ascii(label) && !xn) {
    platform::append_ascii_lower(out, label);  // what UTS #46 does to such a label, hyphens and length aside
    return true;
  }
  int rc = idn2_to_ascii(label, IDN2_NONTRANSITIONAL, out);
  if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE) &&
      !any_code_point(label, is_deviation)) {
    // libidn2's non-transitional mode also applies the IDNA2008 code point rules, which refuse
    // symbols that UTS #46 admits (U+2603, U+2665, ...). Its transitional mode applies only the
    // UTS #46 rules, and without deviation characters the two modes map alike.
    rc = idn2_to_ascii(label, IDN2_TRANSITIONAL, out);
  }
  return rc == IDN2_OK;
}

// The length of the label separator at s[i] (".", U+3002, U+FF0E, U+FF61), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  std::string_view rest = s.substr(i, 3);
  if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") return 3;
  return 0;
}

// URL Standard, "domain to ASCII" with beStrict false: UTS #46 ToASCII with CheckHyphens false,
// CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false, non-transitional processing and
// VerifyDnsLength false, then the forbidden domain code points. An ASCII domain is only
// lower-cased, as the Standard allows.
Expected<bool, UrlError> domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t begin = out.size();
  if (is_ascii(domain)) {
    platform::append_ascii_lower(out, domain);
  } else if (domain.find('\0') != std::string_view::npos) {
    return unexpected(UrlError::DomainInvalidCodePoint);
  } else {
    // Since Unicode 15.1, UTS #46 maps U+1E9E (capital sharp s) to U+00DF; libidn2's tables
    // are older and map it to "ss".
    std::string remapped;
    if (domain.find("\xE1\xBA\x9E") != std::string_view::npos) {
      remapped.assign(domain);
      for (std::size_t at = remapped.find("\xE1\xBA\x9E"); at != std::string::npos;
           at = remapped.find("\xE1\xBA\x9E", at)) {
        remapped.replace(at, 3, "\xC3\x9F");
      }
      domain = remapped;
    }
    int rc = idn2_to_ascii(domain, IDN2_NONTRANSITIONAL, out);
    if (rc != IDN2_OK) {
      // libidn2 always applies the hyphen rules and the DNS lengths, and in non-transitional
      // mode the IDNA2008 code point rules; UTS #46 as the Standard runs it applies none of
      // them. These are per label, so the labels are tried one by one. The Bidi rule spans
      // labels, so a domain with right-to-left text keeps libidn2's answer.
      const bool retry = rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO ||
                         rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_HYPHEN_STARTEND ||
                         rc == IDN2_2HYPHEN || rc == IDN2_TOO_BIG_LABEL ||
                         rc == IDN2_TOO_BIG_DOMAIN;
      if (!retry || any_code_point(domain, is_rtl_block)) {
        return unexpected(UrlError::DomainToAscii);
      }
      out.resize(begin);
      std::size_t start = 0;
      for (std::size_t i = 0;; ) {
        std::size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
        if (i == domain.size() || sep != 0) {
          if (!label_to_ascii(domain.substr(start, i - start), out)) {
            return unexpected(UrlError::DomainToAscii);
          }
          if (i == domain.size()) break;
          out += '.';
          i += sep;
          start = i;
        } else {
          ++i;
        }
      }
    }
  }
  std::string_view result(out.data() + begin, out.size() - begin);
  if (result.empty()) return unexpected(UrlError::DomainToAscii);
  for (unsigned char c : result) {
    if (is_forbidden_domain(c)) return unexpected(UrlError::DomainInvalidCodePoint);
  }
  return true;
}

}  // namespace

Expected<HostKind, UrlError> parse_host(std::string_view input, bool not_special,
                                        std::string& out) {
  // 1. A bracketed IPv6 address.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return unexpected(UrlError::Ipv6Invalid);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return unexpected(address.error());
    serialize_ipv6(*address, out);
    return HostKind::Ipv6;
  }
  // 2. Hosts of schemes that are not special are opaque.
  if (not_special) return parse_opaque_host(input, out);

  // 4. Percent-decode, then read as UTF-8. Most hosts have no '%' and need no copy.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  // Any invalid sequence fails: the replacement character it would give is not allowed in a
  // domain, so the host fails either way.
  if (!valid_utf8(domain)) return unexpected(UrlError::DomainToAscii);

  // 5. Domain to ASCII, written straight into the href.
  const std::size_t begin = out.size();
  auto ascii = domain_to_ascii(domain, out);
  if (!ascii) return unexpected(ascii.error());

  // 7. A domain that ends in a number is an IPv4 address.
  std::string_view ascii_domain(out.data() + begin, out.size() - begin);
  if (ends_in_a_number(ascii_domain)) {
    auto ipv4 = parse_ipv4(ascii_domain);
    if (!ipv4) return unexpected(ipv4.error());
    out.resize(begin);
    serialize_ipv4(*ipv4, out);
    return HostKind::Ipv4;
  }
  return HostKind::Domain;
}

}  // namespace platform::url_detail
