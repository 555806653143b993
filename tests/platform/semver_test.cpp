/*
 * Checks the semver parser and comparator with three table-driven tests. One maps valid texts to
 * their numeric core and their pre-release and build identifier lists. One maps invalid texts to
 * an error kind, a byte position and the exact message from version_error_text. One walks a sorted
 * list to check that compare_versions gives a strict total order. The parsed helper lets the
 * ordering test turn each text into a Version while still reporting any parse failure.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

namespace {

using platform::compare_versions;
using platform::parse_version;
using platform::Version;
using platform::VersionError;
using namespace std::literals;

// Parses a text that must be valid. On failure it records a non-fatal gtest failure naming the
// text and the error message, then returns a default Version so the calling test keeps running.
Version parsed(const char* text) {
  auto v = parse_version(text);
  // v.error() is read only when parsing failed; on success the message part is empty.
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : platform::version_error_text(v.error()));
  return v ? *v : Version{};
}

// Numbers in the three core fields are bounded by uint64, so 18446744073709551615 parses there. A
// numeric pre-release identifier one above that still parses, because identifiers are held as
// strings.
TEST(Semver, ParsesValidTexts) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"1.0.3", 1, 0, 3, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.10", 1, 0, 10, {}, {}},
      {"1.0.4-rc.1", 1, 0, 4, {"rc", "1"}, {}},
      {"1.0.3+7", 1, 0, 3, {}, {"7"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
      // semver.org examples
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-alpha+001", 1, 0, 0, {"alpha"}, {"001"}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
      // numeric pre-release identifiers are not limited to 64 bits, and may look like "0a"
      {"1.0.0-18446744073709551616", 1, 0, 0, {"18446744073709551616"}, {}},
      {"1.0.0-0a.-1", 1, 0, 0, {"0a", "-1"}, {}},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the case text.
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    // ASSERT ends the whole test at the first failed parse, before v is dereferenced. The streamed
    // message, which reads v.error(), is only evaluated when the assertion fails.
    ASSERT_TRUE(v.has_value()) << platform::version_error_text(v.error());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

// The position is the byte offset where the error is found. For "1.0" that is 3, the end of the
// input; for "1.0.0-a." it is 8, the empty segment after the last dot. Multi-byte sequences are
// quoted whole in the message, while a lone \xFF byte, NUL and newline appear as escapes.
TEST(Semver, RefusesInvalidTexts) {
  struct Case {
    // Held as a string_view so the case built with the sv literal keeps its trailing NUL; a const
    // char* would stop at it.
    std::string_view text;
    VersionError kind;
    // Byte offset into text; for example, "1.0.4 " fails at 5, the trailing space.
    std::size_t position;
    const char* message;
  };
  const Case cases[] = {
      {"", VersionError::Empty, 0, "empty string, expected a semver version"},
      {"v1.0.4", VersionError::UnexpectedCharacter, 0, "unexpected character 'v' while parsing major version number"},
      {" 1.0.4", VersionError::UnexpectedCharacter, 0, "unexpected character ' ' while parsing major version number"},
      {"1.0.4 ", VersionError::UnexpectedCharacter, 5, "unexpected character ' ' while parsing patch version number"},
      {"1.0.4\n", VersionError::UnexpectedCharacter, 5, "unexpected character '\\n' while parsing patch version number"},
      {"1 .0.4", VersionError::UnexpectedCharacter, 1, "unexpected character ' ' while parsing major version number"},
      {"1.0", VersionError::MissingPart, 3, "unexpected end of input while parsing patch version number"},
      {"1", VersionError::MissingPart, 1, "unexpected end of input while parsing minor version number"},
      {"1.0.", VersionError::MissingPart, 4, "unexpected end of input while parsing patch version number"},
      {"1.0.0.0", VersionError::UnexpectedCharacter, 5, "unexpected character '.' while parsing patch version number"},
      {"01.0.0", VersionError::LeadingZero, 0, "invalid leading zero in major version number"},
      {"1.00.0", VersionError::LeadingZero, 2, "invalid leading zero in minor version number"},
      {"1.0.01", VersionError::LeadingZero, 4, "invalid leading zero in patch version number"},
      {"1.0.0-01", VersionError::LeadingZero, 6, "invalid leading zero in pre-release identifier"},
      {"1.0.0-rc.00", VersionError::LeadingZero, 9, "invalid leading zero in pre-release identifier"},
      {"18446744073709551616.0.0", VersionError::NumberTooLarge, 0,
       "value of major version number exceeds 18446744073709551615"},
      {"1.99999999999999999999.0", VersionError::NumberTooLarge, 2,
       "value of minor version number exceeds 18446744073709551615"},
      {"1.0.0-", VersionError::EmptyIdentifier, 6, "empty identifier segment in pre-release identifier"},
      {"1.0.0+", VersionError::EmptyIdentifier, 6, "empty identifier segment in build metadata"},
      {"1.0.0-a..b", VersionError::EmptyIdentifier, 8, "empty identifier segment in pre-release identifier"},
      {"1.0.0-a.", VersionError::EmptyIdentifier, 8, "empty identifier segment in pre-release identifier"},
      {"1.0.0-+a", VersionError::EmptyIdentifier, 6, "empty identifier segment in pre-release identifier"},
      {"1.0.0+a..b", VersionError::EmptyIdentifier, 8, "empty identifier segment in build metadata"},
      {"1.0.0-a_b", VersionError::UnexpectedCharacter, 7, "unexpected character '_' while parsing pre-release identifier"},
      {"1.0.0+a+b", VersionError::UnexpectedCharacter, 7, "unexpected character '+' while parsing build metadata"},
      {"1.0.0-\xC3\xA9", VersionError::UnexpectedCharacter, 6,
       "unexpected character '\xC3\xA9' while parsing pre-release identifier"},
      {"1.0.0-\xFF", VersionError::UnexpectedCharacter, 6,
       "unexpected character '\\xFF' while parsing pre-release identifier"},
      {"\xEF\xBB\xBF" "1.0.0", VersionError::UnexpectedCharacter, 0,
       "unexpected character '\xEF\xBB\xBF' while parsing major version number"},
      {"1.0.0-alpha_beta", VersionError::UnexpectedCharacter, 11,
       "unexpected character '_' while parsing pre-release identifier"},
      {"+1.0.0", VersionError::UnexpectedCharacter, 0, "unexpected character '+' while parsing major version number"},
      {"-1.0.0", VersionError::UnexpectedCharacter, 0, "unexpected character '-' while parsing major version number"},
      {"1.0.0-alpha\0"sv, VersionError::UnexpectedCharacter, 11, "unexpected character '\\x00' while parsing pre-release identifier"},
  };
  for (const auto& c : cases) {
    // Copied into a std::string because SCOPED_TRACE needs a streamable message, and this copy
    // keeps any embedded NUL.
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_version(c.text);
    // Stops the test before v.error() is read on a success.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().position, c.position);
    EXPECT_EQ(platform::version_error_text(v.error()), c.message);
  }
}

// Each element is lower than every later one.
TEST(Semver, TotalOrder) {
  // Numeric pre-release identifiers compare by value with no 64-bit limit, so 10 follows 2 and the
  // ...616 entry follows ...615.
  const char* sorted[] = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      // semver.org's precedence example, with pre-release details around it
      "1.0.0-0",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-18446744073709551615",
      "1.0.0-18446744073709551616",
      "1.0.0--",  // alphanumeric above numeric, then ASCII: '-' < '0' < 'A' < 'a'
      "1.0.0--1",
      "1.0.0-0a",
      "1.0.0-A",
      "1.0.0-alpha",
      "1.0.0-alpha+001",  // equal pre-release: build metadata decides
      "1.0.0-alpha+exp",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.2",
      "1.0.3-rc.1",
      "1.0.3",
      "1.0.3+0",
      "1.0.3+00",
      "1.0.3+1",
      "1.0.3+01",
      "1.0.3+2",
      "1.0.3+10",
      "1.0.3+-",
      "1.0.3+a",
      "1.0.3+a.0",
      "1.0.3+b",
      "1.0.4-rc.1",
      "1.0.4",
      "1.0.9",
      "1.0.10",
      "1.1.0",
      "2.0.0",
      "2.1.0",
      "2.1.1",
      "18446744073709551615.0.0",
  };
  const std::size_t n = std::size(sorted);
  // Compares each element with itself, then with every later element in both directions. A
  // misplaced entry, or one that compares equal to another, therefore fails with both texts named.
  for (std::size_t i = 0; i < n; ++i) {
    const Version a = parsed(sorted[i]);
    EXPECT_EQ(compare_versions(a, a), 0) << sorted[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const Version b = parsed(sorted[j]);
      EXPECT_LT(compare_versions(a, b), 0) << sorted[i] << " < " << sorted[j];
      EXPECT_GT(compare_versions(b, a), 0) << sorted[j] << " > " << sorted[i];
    }
  }
}

}  // namespace
