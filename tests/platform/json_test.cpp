// The one JSON reader: what it reads, and every error text it gives, with an input that gives it.
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

namespace {

using platform::JsonReader;
using Kind = JsonReader::Kind;
using namespace std::literals;

// A whole document, every value read and checked, nothing but white space after it.
platform::Expected<void> read_document(std::string_view text) {
  // skip_value returns its first error unchanged, so finish runs only after one complete value has
  // been read. For example, "{} x" passes skip_value and then fails in finish with trailing
  // characters at column 4.
  JsonReader r(text);
  if (auto ok = r.skip_value(); !ok) return ok;
  return r.finish();
}

// Names the reader call that a failing case is fed to, so each error text is tied to the call that
// gives it. For example, "null" fails as Bool but would pass as a Document.
enum class Call { Document, String, Number, Bool, Null, Object, Array };

// Runs one call on the text and keeps only success or the error. Document builds its own reader
// inside read_document, so r is not used for that case.
platform::Expected<void> call(Call c, std::string_view text) {
  JsonReader r(text);
  // The read_* calls return an Expected that holds a value of a different type for each call. This
  // generic lambda turns any of them into Expected<void> and passes the error on unchanged.
  auto done = [](auto result) -> platform::Expected<void> {
    if (!result) return platform::unexpected(result.error());
    return {};
  };
  switch (c) {
    case Call::Document: return read_document(text);
    case Call::String: return done(r.read_string());
    case Call::Number: return done(r.read_number());
    case Call::Bool: return done(r.read_bool());
    // read_null, begin_object and begin_array already return Expected<void>, so they need no
    // conversion.
    case Call::Null: return r.read_null();
    case Call::Object: return r.begin_object();
    case Call::Array: return r.begin_array();
  }
  // Reached only for a value outside the enum. Returning success there makes the case's
  // ASSERT_FALSE fail, so the bad case is reported rather than passed.
  return {};
}

TEST(JsonReader, ErrorTexts) {
  struct Case {
    std::string_view text;
    Call call;
    const char* error;
  };
  // Columns are 1-based and count bytes, not characters. "\"\xC3\xA9" is three bytes, so the end
  // of input is at column 4. End-of-input errors point one past the last byte, escape and
  // surrogate errors point at the backslash, and UTF-8 errors point at the first bad byte, as in
  // column 4 of "\"\xC3\xA9\xC3\".
  const Case cases[] = {
      {"", Call::Document, "unexpected end of input at line 1 column 1"},
      {"   ", Call::Document, "unexpected end of input at line 1 column 4"},
      {"[", Call::Document, "unexpected end of input at line 1 column 2"},
      {"[1,", Call::Document, "unexpected end of input at line 1 column 4"},
      {"{", Call::Document, "unexpected end of input at line 1 column 2"},
      {"{\"a\"", Call::Document, "unexpected end of input at line 1 column 5"},
      {"{\"a\":", Call::Document, "unexpected end of input at line 1 column 6"},
      {"{\"a\":1,", Call::Document, "unexpected end of input at line 1 column 8"},
      {"\xEF\xBB\xBF{}", Call::Document, "unexpected byte-order mark at line 1 column 1"},
      {"\xEF\xBB\xBF", Call::Document, "unexpected byte-order mark at line 1 column 1"},
      {" \xEF\xBB\xBF{}", Call::Document, "expected value at line 1 column 2"},
      {"x", Call::Document, "expected value at line 1 column 1"},
      {"tru", Call::Document, "expected value at line 1 column 1"},
      {"nul", Call::Document, "expected value at line 1 column 1"},
      {"]", Call::Document, "expected value at line 1 column 1"},
      {"+1", Call::Document, "expected value at line 1 column 1"},
      {"NaN", Call::Document, "expected value at line 1 column 1"},
      {"'a'", Call::Document, "expected value at line 1 column 1"},
      {"/* c */ 1", Call::Document, "expected value at line 1 column 1"},
      {"[1,]", Call::Document, "expected value at line 1 column 4"},
      {"[,1]", Call::Document, "expected value at line 1 column 2"},
      {"[1,\0]"sv, Call::Document, "expected value at line 1 column 4"},
      {"null", Call::Bool, "expected value at line 1 column 1"},
      {"true", Call::Null, "expected value at line 1 column 1"},
      {"{} x", Call::Document, "trailing characters at line 1 column 4"},
      {"{}{}", Call::Document, "trailing characters at line 1 column 3"},
      {"1 2", Call::Document, "trailing characters at line 1 column 3"},
      {"01", Call::Document, "trailing characters at line 1 column 2"},
      {"[]\n tru", Call::Document, "trailing characters at line 2 column 2"},
      {"{}\v", Call::Document, "trailing characters at line 1 column 3"},
      {"{}\xC2\xA0", Call::Document, "trailing characters at line 1 column 3"},
      {"{}\0"sv, Call::Document, "trailing characters at line 1 column 3"},
      {"-", Call::Document, "invalid number at line 1 column 2"},
      {"-a", Call::Document, "invalid number at line 1 column 2"},
      {"1.", Call::Document, "invalid number at line 1 column 3"},
      {"1.e5", Call::Document, "invalid number at line 1 column 3"},
      {"1e", Call::Document, "invalid number at line 1 column 3"},
      {"1e+", Call::Document, "invalid number at line 1 column 4"},
      {"\"1\"", Call::Number, "invalid number at line 1 column 1"},
      {"[1 2]", Call::Document, "expected ',' or ']' at line 1 column 4"},
      {"[1 \"two\"]", Call::Document, "expected ',' or ']' at line 1 column 4"},
      {"[\n  1,\n  2\n  3]", Call::Document, "expected ',' or ']' at line 4 column 3"},
      {"{\"a\":1 \"b\":2}", Call::Document, "expected ',' or '}' at line 1 column 8"},
      {"{\"a\" 1}", Call::Document, "expected ':' at line 1 column 6"},
      {"{1:2}", Call::Document, "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", Call::Document, "key must be a string at line 1 column 8"},
      {"1", Call::String, "expected string at line 1 column 1"},
      {"[]", Call::Object, "expected '{' at line 1 column 1"},
      {"{}", Call::Array, "expected '[' at line 1 column 1"},
      {"\"abc", Call::Document, "missing closing quote at line 1 column 5"},
      {"\"\xC3\xA9", Call::Document, "missing closing quote at line 1 column 4"},
      {"\"\xF0\x9F\x98\x80", Call::Document, "missing closing quote at line 1 column 6"},
      {"[\"a\\", Call::Document, "missing closing quote at line 1 column 5"},
      {"{\"k\xC3\xA9", Call::Document, "missing closing quote at line 1 column 6"},
      {"\"a\nb\"", Call::Document, "control character in string at line 1 column 3"},
      {"\"a\0\""sv, Call::Document, "control character in string at line 1 column 3"},
      {"\"\x1F\"", Call::Document, "control character in string at line 1 column 2"},
      {"\"\\x\"", Call::Document, "invalid escape at line 1 column 2"},
      {"\"\\U0041\"", Call::Document, "invalid escape at line 1 column 2"},
      {"\"\\u12\"", Call::Document, "invalid escape at line 1 column 2"},
      {"\"\\u00G0\"", Call::Document, "invalid escape at line 1 column 2"},
      {"\"\\ud800\"", Call::Document, "lone surrogate in string at line 1 column 2"},
      {"\"\\udc00\"", Call::Document, "lone surrogate in string at line 1 column 2"},
      {"\"\\ud800\\u0041\"", Call::Document, "lone surrogate in string at line 1 column 2"},
      {"\"\xC3", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xE2\x82", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xFF\"", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", Call::Document, "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC3\xA9\xC3\"", Call::Document, "invalid UTF-8 in string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // PrintToString shows NUL and non-UTF-8 bytes escaped in the trace. The std::string built from
    // the string_view keeps any embedded NUL.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto result = call(c.call, c.text);
    // ASSERT returns from the test, so error() is never called on a result that unexpectedly
    // succeeded.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(JsonReader, ReadsNumbersAsWritten) {
  struct Case {
    std::string_view text;
    bool is_unsigned;
    std::uint64_t value;
    bool integral;
  };
  // is_unsigned is true only for integers that fit in 64 unsigned bits, and value is 0 in every
  // other case. 18446744073709551616 is one past UINT64_MAX, so it is not unsigned, and neither is
  // "-0". Numbers out of every range, such as 1e400, are still read.
  const Case cases[] = {
      {"0", true, 0, true},
      {"18446744073709551615", true, 18446744073709551615ull, true},
      {"18446744073709551616", false, 0, true},
      {"-0", false, 0, true},
      {"-1", false, 0, true},
      {"-9223372036854775809", false, 0, true},
      {"1.0", false, 0, false},
      {"1048576.0", false, 0, false},
      {"1e6", false, 0, false},
      {"1E+2", false, 0, false},
      {"0.5e-3", false, 0, false},
      {"1e400", false, 0, false},
      {"-123456789012345678901234567890e-99999", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    JsonReader r(c.text);
    // peek classifies the next value without consuming it, since read_number still finds the
    // number afterwards.
    auto kind = r.peek();
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, Kind::Number);
    auto n = r.read_number();
    ASSERT_TRUE(n.has_value()) << n.error().text;
    // written keeps the exact source text, so "1E+2", "-0" and the long exponent case come back
    // unchanged.
    EXPECT_EQ(n->written, c.text);
    EXPECT_EQ(n->is_unsigned, c.is_unsigned);
    EXPECT_EQ(n->value, c.value);
    // finish succeeds only if read_number consumed the whole number text.
    EXPECT_TRUE(r.finish().has_value());
  }
}

TEST(JsonReader, ReadsStringsUnescaped) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"\"1\"", "1"},
      {"\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"", "a\"b\\c/\b\f\n\r\t"},
      {"\"\\u00e9\\u00E9\\ud83d\\ude00\"", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", "\0"s},
      {"\"z\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "z\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {" \t\r\n\"padded\" \t\r\n", "padded"},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(std::string(text));
    JsonReader r(text);
    auto s = r.read_string();
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(*s, value);
    EXPECT_TRUE(r.finish().has_value());
  }
}

// What the program writes with nlohmann-json reads back the same: every string the writer can
// escape, and the numbers it writes.
TEST(JsonReader, ReadsBackWhatTheWriterWrote) {
  // every holds each byte from 1 to 0x7F, then NUL, multi-byte characters and EF BF BF. This
  // forces the writer to escape every control character, quote and backslash. The s literal keeps
  // the embedded NUL.
  std::string every;
  for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
  every += "\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF"s;
  // These numbers check sign and width up to INT64_MIN. UINT64_MAX is added separately below
  // because it does not fit in int64.
  const std::int64_t numbers[] = {0, -1, 2147483647, -2147483648LL, INT64_MIN};
  for (bool ascii : {false, true}) {
    // ordered_json keeps insertion order, so the members can be walked below in the order they
    // were written.
    nlohmann::ordered_json written = nlohmann::ordered_json::object();
    written[every] = every;
    for (std::int64_t n : numbers) written[std::to_string(n)] = n;
    written["max"] = UINT64_MAX;
    SCOPED_TRACE(ascii);
    const std::string text = written.dump(2, ' ', ascii);  // the reader only looks at it
    JsonReader r(text);
    ASSERT_TRUE(r.begin_object());
    std::string name;
    // next_member gives true and fills the name while members remain, and false at the closing
    // brace. The dereference assumes the result holds no error.
    ASSERT_TRUE(*r.next_member(&name));
    EXPECT_EQ(name, every);
    EXPECT_EQ(*r.read_string(), every);
    for (std::int64_t n : numbers) {
      name.clear();
      ASSERT_TRUE(*r.next_member(&name));
      EXPECT_EQ(name, std::to_string(n));
      // The comparison is textual, so the writer's digits for INT64_MIN must match std::to_string
      // exactly.
      EXPECT_EQ(r.read_number()->written, std::to_string(n));
    }
    name.clear();
    ASSERT_TRUE(*r.next_member(&name));
    // UINT64_MAX can only be held by value, since it exceeds every signed 64-bit number.
    EXPECT_EQ(r.read_number()->value, UINT64_MAX);
    EXPECT_FALSE(*r.next_member(&name));
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonReader, WalksMembersInOrderWithRepeats) {
  // Duplicate key "b" and the empty key are each handed out in document order, neither merged nor
  // rejected.
  JsonReader r(R"({"b": 1, "a": [true, null, {}], "b": "x", "": false})");
  ASSERT_TRUE(r.begin_object());
  std::string name;
  ASSERT_TRUE(*r.next_member(&name));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(r.read_number()->value, 1u);
  name.clear();
  ASSERT_TRUE(*r.next_member(&name));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_item());
  EXPECT_EQ(*r.read_bool(), true);
  ASSERT_TRUE(*r.next_item());
  EXPECT_TRUE(r.read_null());
  ASSERT_TRUE(*r.next_item());
  // peek names the object without entering it. skip_value then consumes all of {}, so next_item
  // meets the closing bracket.
  EXPECT_EQ(*r.peek(), Kind::Object);
  EXPECT_TRUE(r.skip_value());
  EXPECT_FALSE(*r.next_item());
  name.clear();
  ASSERT_TRUE(*r.next_member(&name));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(*r.read_string(), "x");
  name.clear();
  ASSERT_TRUE(*r.next_member(&name));
  EXPECT_EQ(name, "");
  EXPECT_EQ(*r.read_bool(), false);
  EXPECT_FALSE(*r.next_member(&name));
  EXPECT_TRUE(r.finish());
}

// Builds depth openers, a 1, then depth closers. For example, nested(2, "[", "]") gives "[[1]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Any depth is read in constant stack (the sanitizer build would see a recursion overflow), and
// an unterminated one ends at the end of the text.
TEST(JsonReader, SkipsAnyDepth) {
  // A million nested arrays, a depth that a recursive reader would overflow its stack on.
  EXPECT_TRUE(read_document(nested(1'000'000, "[", "]")));
  // Each level is an object whose key is the string "[\"{" holding an array. The brackets and the
  // escaped quote inside the key must not count as nesting.
  EXPECT_TRUE(read_document(nested(300'000, R"({"[\"{":[)", "]}")));
  // A million unclosed brackets end at column 1000001, one past the last byte.
  auto open = read_document(std::string(1'000'000, '['));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text, "unexpected end of input at line 1 column 1000001");
  std::string wide = "[";
  // Builds 100,000 sibling arrays, each like [0,{"k":[-1.5e300]}] with a comma before all but the
  // first. This checks breadth and a float with a large exponent.
  for (int i = 0; i < 100'000; ++i) wide += (i ? ",[" : "[") + std::to_string(i) + R"(,{"k":[-1.5e300]}])";
  wide += "]";
  EXPECT_TRUE(read_document(wide));
}

// Scalars are read past; a container is named from its bracket and left to be entered.
TEST(JsonReader, DescribesValuesForTypeErrors) {
  const std::pair<std::string_view, std::string_view> scalars[] = {
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("\n\r\t\u0000\u001b\u007f\u00e9")", "string \"\\n\\r\\t\\u{0}\\u{1b}\\u{7f}\xC3\xA9\""},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"1e6", "floating point `1e6`"},
      {"1.0", "floating point `1.0`"},
      {"-0.0e-0", "floating point `-0.0e-0`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
  };
  for (const auto& [text, description] : scalars) {
    SCOPED_TRACE(std::string(text));
    JsonReader r(text);
    auto named = r.describe_next();
    ASSERT_TRUE(named.has_value()) << named.error().text;
    EXPECT_EQ(*named, description);
    EXPECT_TRUE(r.finish().has_value());
  }
  // "map" or "sequence" comes from the first bracket alone, so the broken content after it is not
  // read. peek afterwards still sees the container unconsumed.
  for (const auto& [text, description] : {std::pair{"{\"a\":[}", "map"}, std::pair{"[1,", "sequence"}}) {
    JsonReader r(text);
    EXPECT_EQ(*r.describe_next(), description);
    EXPECT_EQ(*r.peek(), text[0] == '{' ? Kind::Object : Kind::Array);
  }
  // A scalar that cannot be read has no name, only the reader's error.
  auto broken = JsonReader("\"a").describe_next();
  // The reader's own error passes through describe_next, with column 3 being the end of input
  // after "\"a".
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, "missing closing quote at line 1 column 3");
}

}  // namespace
