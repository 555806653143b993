// Strict JSON (RFC 8259) through nlohmann-json's SAX parser, into a tree that keeps member order,
// repeated member names and the written form of every number that is not a plain u64.
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace platform {

namespace {

// Deeper documents are refused so that hostile input cannot exhaust the stack of the code that
// walks, copies or destroys the tree.
constexpr std::size_t kMaxDepth = 128;

using Json = nlohmann::json;

class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(JsonValue{}); }

  bool boolean(bool value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = value;
    return add(std::move(v));
  }

  // Only negative integers come here; a zero can only have been written "-0".
  bool number_integer(number_integer_t value) override {
    return add(other_number(value == 0 ? std::string("-0") : std::to_string(value)));
  }

  bool number_unsigned(number_unsigned_t value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.unsigned_number = value;
    return add(std::move(v));
  }

  // Fractions, exponents and integers beyond 64 bits, as written.
  bool number_float(number_float_t, const string_t& written) override { return add(other_number(written)); }

  bool string(string_t& value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(value);
    return add(std::move(v));
  }

  bool binary(binary_t&) override { return false; }  // not produced by JSON text

  bool start_object(std::size_t) override { return open(JsonValue::Kind::Object); }
  bool key(string_t& name) override {
    open_.back()->members.emplace_back(std::move(name), JsonValue{});
    return true;
  }
  bool end_object() override { return close(); }

  bool start_array(std::size_t) override { return open(JsonValue::Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    error_position_ = position;
    error_id_ = error.id;
    error_what_ = error.what();
    return false;
  }

  JsonValue root;
  bool complete = false;  // the top-level value has ended
  bool too_deep = false;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
  std::string error_what_;

 private:
  static JsonValue other_number(std::string text) {
    JsonValue v;
    v.kind = JsonValue::Kind::OtherNumber;
    v.text = std::move(text);
    return v;
  }

  // Where the next value goes: the root, the end of the open array, or the member whose name
  // was just read. Open containers are never moved while they are open: only the innermost one
  // grows.
  JsonValue* slot() {
    if (open_.empty()) return &root;
    JsonValue* container = open_.back();
    if (container->kind == JsonValue::Kind::Array) return &container->items.emplace_back();
    return &container->members.back().second;
  }

  bool add(JsonValue value) {
    *slot() = std::move(value);
    if (open_.empty()) complete = true;
    return true;
  }

  bool open(JsonValue::Kind kind) {
    if (open_.size() == kMaxDepth) {
      too_deep = true;
      return false;
    }
    JsonValue* v = slot();
    v->kind = kind;
    open_.push_back(v);
    return true;
  }

  bool close() {
    open_.pop_back();
    if (open_.empty()) complete = true;
    return true;
  }

  std::vector<JsonValue*> open_;
};

std::string location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The offset of the bracket that opens the first container nested deeper than the limit; the
// text before it is known to be valid JSON, so strings are the only thing to step over.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// nlohmann's syntax errors read "... syntax error while parsing <context> - <detail>"; the detail
// is either a lexer message with the raw bytes read ("; last read: '...'"), which stay out of
// the text since they may be anything, or "unexpected <token>[; expected <token>]".
std::string syntax_error_reason(const std::string& what) {
  std::string context, detail;
  if (auto at = what.find("syntax error "); at != std::string::npos) {
    std::string rest = what.substr(at + 13);
    if (rest.rfind("while parsing ", 0) == 0) {
      const auto dash = rest.find(" - ");
      if (dash != std::string::npos) {
        context = rest.substr(14, dash - 14);
        detail = rest.substr(dash + 3);
      }
    } else if (rest.rfind("- ", 0) == 0) {
      detail = rest.substr(2);
    }
  }
  if (detail.empty()) return "invalid JSON";

  if (auto last_read = detail.find("; last read: "); last_read != std::string::npos) {
    std::string lexer = detail.substr(0, last_read);
    if (lexer == "invalid literal") return "expected value";
    return lexer;
  }

  std::string found = detail, expected;
  if (auto semi = detail.find("; expected "); semi != std::string::npos) {
    found = detail.substr(0, semi);
    expected = detail.substr(semi + 11);
  }
  if (found == "unexpected end of input") return found;
  if (expected == "'[', '{', or a literal") return "expected value";
  if (context == "array" && expected == "']'") return "expected ',' or ']'";
  if (context == "object" && expected == "'}'") return "expected ',' or '}'";
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected ':'";
  return expected.empty() ? found : found + ", expected " + expected;
}

std::string describe_number_text(const std::string& text) {
  const bool integer =
      !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos;
  return (integer ? "integer `" : "floating point `") + text + "`";
}

}  // namespace

Expected<JsonValue> parse_json(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark by itself; a JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("unexpected byte-order mark" + location(text, 0));

  TreeBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // nlohmann's lexer takes a NUL byte for the end of the input; a JSON text cannot hold one
  // outside a string, where nlohmann refuses it itself.
  const std::size_t nul = text.find('\0');
  if (ok && nul != std::string_view::npos) return fail("trailing characters" + location(text, nul));
  if (ok) return std::move(builder.root);
  if (builder.too_deep)
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels" +
                location(text, too_deep_offset(text)));

  // The position counts the bytes read, the one where the error was found (or the end of the
  // input) included: the text points there.
  const std::size_t offset = builder.error_position_ == 0 ? 0 : builder.error_position_ - 1;
  std::string reason;
  if (builder.complete) {
    reason = "trailing characters";
  } else if (builder.error_id_ == 406) {
    reason = "number out of range";
  } else {
    reason = syntax_error_reason(builder.error_what_);
    if (reason == "unexpected end of input" && offset < text.size()) reason = "unexpected NUL byte";
  }
  return fail(reason + location(text, offset));
}

std::string json_describe(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned: return "unsigned integer `" + std::to_string(value.unsigned_number) + "`";
    case JsonValue::Kind::OtherNumber: return describe_number_text(value.text);
    case JsonValue::Kind::String: return "string " + Json(value.text).dump(-1, ' ', false,
                                                                           Json::error_handler_t::replace);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}


Unexpected<Error> JsonReader::error(std::string_view reason, std::size_t at) const {
  return fail(std::string(reason) + location(text_, at));
}

void JsonReader::skip_space() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
    ++pos_;
}

Expected<JsonReader::Kind> JsonReader::peek() {
  if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") return error("unexpected byte-order mark", 0);
  skip_space();
  if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  switch (text_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      return error("expected value", pos_);
  }
}

Expected<void> JsonReader::scan_string(std::string* out) {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '"') return error("expected string", pos_);
  ++pos_;
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > text_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  };
  auto put = [&](std::uint32_t cp) {
    if (!out) return;
    append_utf8(*out, cp);
  };
  for (;;) {
    if (pos_ >= text_.size()) return error("unexpected end of input", text_.size());
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return error("control character in string", pos_);
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) return error("unexpected end of input", text_.size());
      const char e = text_[pos_ + 1];
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        default: break;
      }
      if (simple) {
        if (out) *out += *simple;
        pos_ += 2;
        continue;
      }
      if (e != 'u') return error("invalid escape", pos_);
      int unit = hex4(pos_ + 2);
      if (unit < 0) return error("invalid escape", pos_);
      std::uint32_t cp = static_cast<std::uint32_t>(unit);
      std::size_t length = 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone surrogate in string", pos_);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int low = pos_ + 7 < text_.size() && text_[pos_ + 6] == '\\' && text_[pos_ + 7] == 'u'
                            ? hex4(pos_ + 8)
                            : -1;
        if (low < 0xDC00 || low > 0xDFFF) return error("lone surrogate in string", pos_);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        length = 12;
      }
      put(cp);
      pos_ += length;
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
    const CodePoint read = next_code_point(text_, pos_);
    if (!read.valid || pos_ + read.length >= text_.size()) return error("invalid UTF-8 in string", pos_);
    if (out) out->append(text_.substr(pos_, read.length));
    pos_ += read.length;
  }
}

Expected<std::string> JsonReader::read_string() {
  std::string out;
  if (auto ok = scan_string(&out); !ok) return unexpected(ok.error());
  return out;
}

Expected<JsonReader::Number> JsonReader::read_number() {
  if (auto k = peek(); !k) return unexpected(k.error());
  const std::size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  bool plain = true;
  if (text_[pos_] == '-') {
    plain = false;
    ++pos_;
  }
  if (!digit()) return error("invalid number", pos_);
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    plain = false;
    ++pos_;
    if (!digit()) return error("invalid number", pos_);
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    plain = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return error("invalid number", pos_);
    while (digit()) ++pos_;
  }
  Number n;
  n.written = text_.substr(start, pos_ - start);
  if (plain) {
    n.is_unsigned = true;
    for (char c : n.written) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n.value > (UINT64_MAX - d) / 10) {
        n.is_unsigned = false;
        n.value = 0;
        break;
      }
      n.value = n.value * 10 + d;
    }
  }
  return n;
}

Expected<bool> JsonReader::read_bool() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return error("expected value", pos_);
}

Expected<void> JsonReader::read_null() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_.substr(pos_, 4) != "null") return error("expected value", pos_);
  pos_ += 4;
  return {};
}

Expected<void> JsonReader::begin_object() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '{') return error("expected '{'", pos_);
  ++pos_;
  first_.push_back(true);
  return {};
}

Expected<bool> JsonReader::next_member(std::string* name) {
  skip_space();
  if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return error("expected ',' or '}'", pos_);
    ++pos_;
    skip_space();
    if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  }
  first_.back() = false;
  if (text_[pos_] != '"') return error("key must be a string", pos_);
  if (auto ok = scan_string(name); !ok) return unexpected(ok.error());
  skip_space();
  if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  if (text_[pos_] != ':') return error("expected ':'", pos_);
  ++pos_;
  return true;
}

Expected<void> JsonReader::begin_array() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '[') return error("expected '['", pos_);
  ++pos_;
  first_.push_back(true);
  return {};
}

Expected<bool> JsonReader::next_item() {
  skip_space();
  if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return error("expected ',' or ']'", pos_);
    ++pos_;
  }
  first_.back() = false;
  return true;
}

Expected<void> JsonReader::skip_value() {
  // Containers opened here, innermost last (true: an object); the call stack stays flat.
  std::vector<bool> open;
  for (;;) {
    auto kind = peek();
    if (!kind) return unexpected(kind.error());
    Expected<void> done;
    switch (*kind) {
      case Kind::Object:
        done = begin_object();
        open.push_back(true);
        break;
      case Kind::Array:
        done = begin_array();
        open.push_back(false);
        break;
      case Kind::String: done = scan_string(nullptr); break;
      case Kind::Number:
        if (auto n = read_number(); !n) done = unexpected(n.error());
        break;
      case Kind::Bool:
        if (auto b = read_bool(); !b) done = unexpected(b.error());
        break;
      case Kind::Null: done = read_null(); break;
    }
    if (!done) return done;
    for (;;) {
      if (open.empty()) return {};
      auto more = open.back() ? next_member(nullptr) : next_item();
      if (!more) return unexpected(more.error());
      if (*more) break;
      open.pop_back();
    }
  }
}

Expected<void> JsonReader::finish() {
  skip_space();
  if (pos_ != text_.size()) return error("trailing characters", pos_);
  return {};
}

}  // namespace platform
