// The streaming JSON reader: a cursor over the text, with one flag per open container.
#include "platform/json.h"

#include <algorithm>

#include "platform/utf8.h"

namespace platform {

namespace {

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

// A text as an error shows it: quoted, with what could break the line or the terminal escaped.
std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u{";
          if (b >= 0x10) out += hex[b >> 4];
          out += hex[b & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Every parse error goes through here, so each message ends with the line and column of the given
// offset.
Unexpected<Error> JsonReader::error(std::string_view reason, std::size_t at) const {
  return fail(std::string(reason) + location(text_, at));
}

void JsonReader::skip_space() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
    ++pos_;
}

Expected<JsonReader::Kind> JsonReader::peek() {
  // A byte-order mark is rejected only while nothing has been consumed, so it is caught by the
  // first read of the document.
  if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") return error("unexpected byte-order mark", 0);
  skip_space();
  if (pos_ == text_.size()) return error("unexpected end of input", pos_);
  // The kind comes from the first byte alone. The full literal is checked by the read that
  // follows, so "nul" peeks as Null and then fails in read_null.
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

// With out null, the string is only validated and skipped. skip_value and next_member use this to
// pass over text they do not keep.
Expected<void> JsonReader::scan_string(std::string* out) {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '"') return error("expected string", pos_);
  ++pos_;
  // Gives -1 when fewer than four bytes remain or one of them is not a hex digit; otherwise a
  // value from 0 to 0xFFFF.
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
    // A missing closing quote is reported at text_.size(), one past the last byte.
    if (pos_ >= text_.size()) return error("missing closing quote", text_.size());
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Only raw bytes below 0x20 are refused inside a string; DEL and higher bytes go on to the
    // checks below.
    if (c < 0x20) return error("control character in string", pos_);
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) return error("missing closing quote", text_.size());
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
      // A low surrogate is refused when it appears first, because it could only be valid as the
      // second half of a pair.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone surrogate in string", pos_);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The check pos_ + 7 < size makes sure the bytes at +6 and +7 exist before they are read.
        // hex4 checks its own range, and its -1 falls outside the low-surrogate range below.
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
    // ASCII passes through byte for byte. Only multi-byte sequences need the UTF-8 decoder.
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF. A whole
    // character that ends the text leaves the quote missing, which the loop's top reports.
    const CodePoint read = next_code_point(text_, pos_);
    if (!read.valid) return error("invalid UTF-8 in string", pos_);
    // A valid sequence is copied exactly as written rather than re-encoded.
    if (out) out->append(text_.substr(pos_, read.length));
    pos_ += read.length;
  }
}

Expected<std::string> JsonReader::read_string() {
  std::string out;
  if (auto ok = scan_string(&out); !ok) return unexpected(ok.error());
  return out;
}

// Reads an optional minus, then a single 0 or a run of digits, then an optional fraction and an
// optional exponent. After a leading 0 the number ends, so in "012" only "0" is read and "12" is
// left for the next step. A leading '+' is not accepted.
Expected<JsonReader::Number> JsonReader::read_number() {
  if (auto k = peek(); !k) return unexpected(k.error());
  const std::size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  // Stays true only for a number with no sign, fraction or exponent. Only such numbers are
  // converted to value.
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
      // Overflow is caught before multiplying. 18446744073709551615 fits, while
      // 18446744073709551616 clears is_unsigned and resets value to 0. Its written text still
      // describes it as an integer.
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
  // Only the literal's own bytes are matched, so in "trueX" the X is left for the next step to
  // reject.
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

// Pushes a flag meaning no member has been read yet. The matching next_member call pops it at '}'.
Expected<void> JsonReader::begin_object() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '{') return error("expected '{'", pos_);
  ++pos_;
  first_.push_back(true);
  return {};
}

// The '}' test comes before the comma test, so "{}" ends at once. In {"a":1,} the comma is
// consumed and then '}' fails as "key must be a string".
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
  // Returns with the cursor at the member's value. The caller must read or skip that value before
  // calling again.
  return true;
}

Expected<void> JsonReader::begin_array() {
  if (auto k = peek(); !k) return unexpected(k.error());
  if (text_[pos_] != '[') return error("expected '['", pos_);
  ++pos_;
  first_.push_back(true);
  return {};
}

// A trailing comma, as in "[1,]", returns true here. The caller's following read then fails in
// peek with "expected value".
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

// Walks the value with an explicit stack instead of recursion. After each scalar or opened
// container, the inner loop asks the innermost open container for its next member or item, and
// closes containers that have ended. For [[]]: open the outer array, next_item gives true, open
// the inner array, its next_item gives false and pops it, then the outer next_item gives false,
// leaving the stack empty.
Expected<void> JsonReader::skip_value() {
  // Containers opened here, innermost last (true: an object); the call stack stays flat.
  std::vector<bool> open;
  for (;;) {
    auto kind = peek();
    if (!kind) return unexpected(kind.error());
    // Starts as success, so a number or bool that reads without error leaves it untouched.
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
      // An empty stack means the value that just finished was the one being skipped.
      if (open.empty()) return {};
      auto more = open.back() ? next_member(nullptr) : next_item();
      if (!more) return unexpected(more.error());
      if (*more) break;
      open.pop_back();
    }
  }
}

// A scalar is consumed by being described, but for a container the reader stays on its '{' or '['.
Expected<std::string> JsonReader::describe_next() {
  auto kind = peek();
  if (!kind) return unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto ok = read_null(); !ok) return unexpected(ok.error());
      return std::string("null");
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return unexpected(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return unexpected(n.error());
      return describe(*n);
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return unexpected(s.error());
      return "string " + quoted(*s);
    }
    case Kind::Array: return std::string("sequence");
    case Kind::Object: return std::string("map");
  }
  return std::string("value");
}

// An integer whose text is too large for 64 bits, or a negative one such as "-1", still counts as
// an integer here. Only a fraction or exponent makes it floating point, as in "1e6".
std::string JsonReader::describe(const Number& number) {
  return (number.is_unsigned || number.integral() ? "integer `" : "floating point `") + std::string(number.written) +
         "`";
}

// Fails on the first byte that is not white space, reporting that byte's position.
Expected<void> JsonReader::finish() {
  skip_space();
  if (pos_ != text_.size()) return error("trailing characters", pos_);
  return {};
}

}  // namespace platform
