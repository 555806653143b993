// Semantic Versioning 2.0.0 (semver.org), read strictly, and an order
// that, unlike semver precedence, lets build metadata decide between otherwise equal versions.
#include "platform/semver.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// Accepts only the ASCII digits '0' to '9', so digits from other scripts count as unexpected
// characters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters, digits and '-' may appear in an identifier. Any byte of 0x80 or above fails
// here and is reported as an unexpected character.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// An empty view gives false, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The character at pos for an error message: a whole UTF-8 sequence when one starts there,
// otherwise the single byte.
std::string character_at(std::string_view text, std::size_t pos) {
  // Needs pos < text.size(). The lead byte decides the length: 0xC2–0xDF gives two bytes,
  // 0xE0–0xEF three, and 0xF0–0xF4 four. Any other byte stands alone.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length > 1) {
    // A sequence cut short by the end of the text falls back to its lead byte alone.
    if (pos + length > text.size()) return std::string(1, text[pos]);
    for (std::size_t i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text[pos + i]);
      // Every byte after the lead must be a continuation byte (0x80–0xBF). Otherwise only the lead
      // byte is shown.
      if (c < 0x80 || c > 0xBF) return std::string(1, text[pos]);
    }
  }
  return std::string(text.substr(pos, length));
}

Unexpected<VersionParseError> error(VersionError kind, std::size_t position, VersionPart part,
                                    std::string character = {}) {
  return unexpected(VersionParseError{kind, position, part, std::move(character)});
}

// Keeps the text and one cursor, pos_, that each reader moves forward. parse() calls the readers
// in grammar order, and the first reader that fails ends the parse with its error.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Expected<Version, VersionParseError> parse() {
    // An empty text is reported at position 0, against the major number.
    if (text_.empty()) return error(VersionError::Empty, 0, VersionPart::Major);
    Version v;
    if (auto n = number(VersionPart::Major); !n) return unexpected(n.error());
    else v.major = *n;
    if (auto dot = separator(VersionPart::Major, VersionPart::Minor); !dot) return unexpected(dot.error());
    if (auto n = number(VersionPart::Minor); !n) return unexpected(n.error());
    else v.minor = *n;
    if (auto dot = separator(VersionPart::Minor, VersionPart::Patch); !dot) return unexpected(dot.error());
    if (auto n = number(VersionPart::Patch); !n) return unexpected(n.error());
    else v.patch = *n;

    // A pre-release can only follow the patch number. The '-' is consumed before its identifiers
    // are read.
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      if (auto ok = identifiers(VersionPart::PreRelease, v.pre); !ok) return unexpected(ok.error());
    }
    // A '+' is reached either right after the patch number or where the pre-release identifiers
    // stopped.
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      if (auto ok = identifiers(VersionPart::BuildMetadata, v.build); !ok) return unexpected(ok.error());
    }
    // Text left over is named by the last section read. For example, "1.2.3x" stops at 'x',
    // position 5, and names the patch number.
    if (pos_ < text_.size()) {
      const VersionPart part = !v.build.empty() ? VersionPart::BuildMetadata
                               : !v.pre.empty() ? VersionPart::PreRelease
                                                : VersionPart::Patch;
      return unexpected_character(part);
    }
    return v;
  }

 private:
  // Called only while pos_ is inside the text, since character_at reads text_[pos_].
  Unexpected<VersionParseError> unexpected_character(VersionPart part) const {
    return error(VersionError::UnexpectedCharacter, pos_, part, character_at(text_, pos_));
  }

  // A numeric identifier: "0" or digits without a leading zero, within 64 bits.
  Expected<std::uint64_t, VersionParseError> number(VersionPart part) {
    if (pos_ == text_.size()) return error(VersionError::MissingPart, pos_, part);
    if (!is_digit(text_[pos_])) return unexpected_character(part);
    const std::size_t start = pos_;
    // "0" on its own, or "0" followed by a non-digit, is accepted. "01" fails at the offset of its
    // '0'.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))
      return error(VersionError::LeadingZero, start, part);
    std::uint64_t value = 0;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Checks that value * 10 + digit stays within UINT64_MAX before computing it. With value
      // 1844674407370955161, digit 5 passes and gives UINT64_MAX exactly. Digit 6 fails, because
      // (UINT64_MAX - 6) / 10 is 1844674407370955160.
      if (value > (UINT64_MAX - digit) / 10) return error(VersionError::NumberTooLarge, start, part);
      value = value * 10 + digit;
    }
    return value;
  }

  // At the end of the text the error names the part that is missing. For example, "1.0" reports
  // MissingPart for the patch number. Any other character names the part just read.
  Expected<bool, VersionParseError> separator(VersionPart current, VersionPart next) {
    if (pos_ == text_.size()) return error(VersionError::MissingPart, pos_, next);
    if (text_[pos_] != '.') return unexpected_character(current);
    ++pos_;
    return true;
  }

  // Dot-separated identifiers up to the end, or for a pre-release up to a '+'. Numeric
  // pre-release identifiers may not have leading zeros; build identifiers may.
  Expected<bool, VersionParseError> identifiers(VersionPart part, std::vector<std::string>& out) {
    for (;;) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      // Nothing was read. At the end of the text, a '.' or a '+', this is an empty identifier, as
      // in "1.0.0-" or "1.0.0-a..b". Any other byte is outside the grammar.
      if (pos_ == start) {
        if (pos_ == text_.size() || text_[pos_] == '.' || text_[pos_] == '+')
          return error(VersionError::EmptyIdentifier, pos_, part);
        return unexpected_character(part);
      }
      const std::string_view id = text_.substr(start, pos_ - start);
      // Only all-digit pre-release identifiers longer than one byte are checked. "01" fails, but
      // "0a" and build metadata "001" pass.
      if (part == VersionPart::PreRelease && id.size() > 1 && id[0] == '0' && all_digits(id))
        return error(VersionError::LeadingZero, start, part);
      out.emplace_back(id);
      if (pos_ == text_.size()) return true;
      if (text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      // A '+' ends the pre-release and hands over to the build metadata. Inside build metadata a
      // '+' is an unexpected character.
      if (text_[pos_] == '+' && part == VersionPart::PreRelease) return true;
      return unexpected_character(part);
    }
  }

  // A view only: the caller's text must outlive the parser. parse_version uses the parser within a
  // single expression.
  std::string_view text_;
  std::size_t pos_ = 0;
};

const char* part_name(VersionPart part) {
  switch (part) {
    case VersionPart::Major: return "major version number";
    case VersionPart::Minor: return "minor version number";
    case VersionPart::Patch: return "patch version number";
    case VersionPart::PreRelease: return "pre-release identifier";
    case VersionPart::BuildMetadata: return "build metadata";
  }
  // Reached only for a value outside the enumerators.
  return "version";
}

// Control bytes, DEL and lone bytes of 0x80 or above are shown as '\xNN', with tab, newline and
// carriage return given their usual escapes. A multi-byte UTF-8 sequence is quoted as it is.
std::string quoted_character(const std::string& c) {
  if (c.size() == 1) {
    const auto b = static_cast<unsigned char>(c[0]);
    if (b == '\t') return "'\\t'";
    if (b == '\n') return "'\\n'";
    if (b == '\r') return "'\\r'";
    if (b < 0x20 || b >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "'\\x%02X'", b);
      return buf;
    }
  }
  return "'" + c + "'";
}

// Reduces any comparison result to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

int compare_u64(std::uint64_t a, std::uint64_t b) { return (a > b) - (a < b); }

// Digits-only identifiers compare by value (as text, so any length works); in build metadata
// equal values are then ordered by digit count, so 0 < 00 < 1 < 01.
int compare_identifier(std::string_view a, std::string_view b, bool build) {
  const bool a_numeric = all_digits(a), b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Strips leading zeros by value. An all-zero identifier such as "000" finds no other digit, so
    // min() picks size() and the view becomes empty.
    std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Once the zeros are stripped, the longer digit string is the larger number. For example, "10"
    // is greater than "9" even though '1' < '9'.
    if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
    if (int c = sign(va.compare(vb)); c != 0) return c;
    // Equal values differ only in build metadata. There "007" ranks above "7", by digit count 3
    // against 1.
    return build ? compare_u64(a.size(), b.size()) : 0;
  }
  // A numeric identifier ranks below any alphanumeric one.
  if (a_numeric) return -1;
  if (b_numeric) return 1;
  // Non-numeric identifiers compare bytewise in ASCII order, so uppercase letters sort before
  // lowercase.
  return sign(a.compare(b));
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i], build); c != 0) return c;
  // When one list is a prefix of the other, the shorter list ranks lower. For example, "alpha" <
  // "alpha.1".
  return compare_u64(a.size(), b.size());
}

}  // namespace

Expected<Version, VersionParseError> parse_version(std::string_view text) { return Parser(text).parse(); }

std::string version_error_text(const VersionParseError& error) {
  const std::string part = part_name(error.part);
  switch (error.kind) {
    case VersionError::Empty: return "empty string, expected a semver version";
    case VersionError::UnexpectedCharacter:
      return "unexpected character " + quoted_character(error.character) + " while parsing " + part;
    case VersionError::LeadingZero: return "invalid leading zero in " + part;
    case VersionError::NumberTooLarge: return "value of " + part + " exceeds 18446744073709551615";
    case VersionError::EmptyIdentifier: return "empty identifier segment in " + part;
    case VersionError::MissingPart: return "unexpected end of input while parsing " + part;
  }
  return "invalid version";
}

int compare_versions(const Version& a, const Version& b) {
  if (int c = compare_u64(a.major, b.major); c != 0) return c;
  if (int c = compare_u64(a.minor, b.minor); c != 0) return c;
  if (int c = compare_u64(a.patch, b.patch); c != 0) return c;
  // A version without a pre-release ranks above the same version with one: 1.0.0-rc < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  // Build metadata works the other way round: 1.0.0 < 1.0.0+1. For versions from parse_version,
  // the result is zero only when every field is identical.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build, true);
}

}  // namespace platform
