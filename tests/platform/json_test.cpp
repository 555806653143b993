#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

using platform::JsonValue;
using platform::parse_json;
using Kind = JsonValue::Kind;
using namespace std::literals;

TEST(Json, ReadsValues) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string text_value;  // String and OtherNumber
    std::uint64_t number = 0;
  };
  const Case cases[] = {
      {"null", Kind::Null, ""},
      {"0", Kind::Unsigned, "", 0},
      {"18446744073709551615", Kind::Unsigned, "", 18446744073709551615ull},
      {"18446744073709551616", Kind::OtherNumber, "18446744073709551616"},
      {"-1", Kind::OtherNumber, "-1"},
      {"-0", Kind::OtherNumber, "-0"},
      {"-9223372036854775808", Kind::OtherNumber, "-9223372036854775808"},
      {"-9223372036854775809", Kind::OtherNumber, "-9223372036854775809"},
      {"1.0", Kind::OtherNumber, "1.0"},
      {"1048576.0", Kind::OtherNumber, "1048576.0"},
      {"1e6", Kind::OtherNumber, "1e6"},
      {"1E+2", Kind::OtherNumber, "1E+2"},
      {"0.5e-3", Kind::OtherNumber, "0.5e-3"},
      {"\"1\"", Kind::String, "1"},
      {"\"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\"", Kind::String, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\\u0000\""sv, Kind::String, "\0"s},
      {"\"z\xC3\xA9\"", Kind::String, "z\xC3\xA9"},
      {" \t\r\n\"padded\" \t\r\n", Kind::String, "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().text;
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->text, c.text_value);
    EXPECT_EQ(v->unsigned_number, c.number);
  }
  auto t = parse_json("true"), f = parse_json("false");
  ASSERT_TRUE(t && f);
  EXPECT_EQ(t->kind, Kind::Bool);
  EXPECT_TRUE(t->boolean);
  EXPECT_FALSE(f->boolean);
}

TEST(Json, KeepsMembersInOrderWithRepeats) {
  auto v = parse_json(R"({"b": 1, "a": [true, null, {}], "b": "x", "": []})");
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_EQ(v->kind, Kind::Object);
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[0].second.unsigned_number, 1u);
  EXPECT_EQ(v->members[1].first, "a");
  const auto& items = v->members[1].second.items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, Kind::Bool);
  EXPECT_EQ(items[1].kind, Kind::Null);
  EXPECT_EQ(items[2].kind, Kind::Object);
  EXPECT_TRUE(items[2].members.empty());
  EXPECT_EQ(v->members[2].first, "b");
  EXPECT_EQ(v->members[2].second.text, "x");
  EXPECT_EQ(v->members[3].first, "");
  EXPECT_EQ(v->members[3].second.kind, Kind::Array);
}

TEST(Json, BuildsWideAndNestedTrees) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += (i ? ",[" : "[") + std::to_string(i) + R"(,{"k":[)" + std::to_string(i) + "]}]";
  text += "]";
  auto v = parse_json(text);
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_EQ(v->items.size(), 1000u);
  EXPECT_EQ(v->items[999].items[0].unsigned_number, 999u);
  EXPECT_EQ(v->items[999].items[1].members[0].second.items[0].unsigned_number, 999u);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, NestingLimit) {
  EXPECT_TRUE(parse_json(nested(128)).has_value());
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, "nesting deeper than 128 levels at line 1 column 129");
  // Hostile depth is refused without walking it.
  EXPECT_FALSE(parse_json(nested(1'000'000)).has_value());
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"[\"{":)";
  EXPECT_EQ(parse_json(objects).error().text, "nesting deeper than 128 levels at line 1 column 1025");
}

// The column is that of the byte where the error was found: the last byte of the offending
// token, or one past the end of the text.
TEST(Json, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"\xEF\xBB\xBF", "unexpected byte-order mark at line 1 column 1"},
      {"\xEF\xBB{}", "invalid BOM; must be 0xEF 0xBB 0xBF if given at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "expected value at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[] \"long trailing string\"", "trailing characters at line 1 column 25"},
      {"[]\n tru", "trailing characters at line 2 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"{}\v", "trailing characters at line 1 column 3"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{}\xC2\xA0", "trailing characters at line 1 column 3"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{} \0{"sv, "trailing characters at line 1 column 4"},
      {"[1,\0]"sv, "unexpected NUL byte at line 1 column 4"},
      {"\"a\0\""sv, "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 3"},
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected ',' or ']' at line 1 column 4"},
      {"[1 \"two\"]", "expected ',' or ']' at line 1 column 8"},
      {"[\n  1,\n  2\n  3]", "expected ',' or ']' at line 4 column 3"},
      {"[1,", "unexpected end of input at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"\"abc", "invalid string: missing closing quote at line 1 column 5"},
      {"\"a\nb\"", "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 1 column 3"},
      {"\"\xFF\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC3\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"\\ud800\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {"\"\\x\"", "invalid string: forbidden character after backslash at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "invalid number; expected digit after '.' at line 1 column 3"},
      {"-", "invalid number; expected digit after '-' at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[0, -1e400]", "number out of range at line 1 column 10"},
      {"NaN", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text, c.error);
  }
}

TEST(Json, DescribesValuesForTypeErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b")", R"(string "a\"b")"},
      {"-1", "integer `-1`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"1e6", "floating point `1e6`"},
      {"1.0", "floating point `1.0`"},
      {"5", "unsigned integer `5`"},
      {"{}", "map"},
      {"[]", "sequence"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
  };
  for (const auto& [text, description] : cases) {
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(platform::json_describe(*v), description);
  }
}

}  // namespace
