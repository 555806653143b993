#pragma once
// Strict JSON reading into a tree that keeps what typed readers must see: member order and
// repeated names, and whether a number is a plain unsigned 64-bit integer.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.h"

namespace platform {

struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, OtherNumber, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // Kind::Unsigned: 0 ... 18446744073709551615, no sign/fraction/exponent
  std::string text;                   // Kind::String: unescaped; Kind::OtherNumber: the number as written
  std::vector<JsonValue> items;       // Kind::Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object, in order, repeats kept

  // Defined once the type is complete: clang with libstdc++ otherwise instantiates the member
  // vectors' destructor while std::pair<std::string, JsonValue> is still incomplete.
  JsonValue();
};
inline JsonValue::JsonValue() = default;

// One JSON value, JSON white space allowed around it and nothing else; a byte-order mark fails.
// The error text names what was wrong and where ("... at line L column C").
Expected<JsonValue> parse_json(std::string_view text);

// What a value is, for type errors: string "x", unsigned integer `5`, integer `-1`,
// floating point `1e6`, boolean `true`, null, map, sequence.
std::string json_describe(const JsonValue& value);

}  // namespace platform

namespace platform {

// Strict JSON (RFC 8259) read value by value, with nothing built: a typed reader takes the
// values it wants and skips the others, whatever their size, depth or number range, in constant
// stack. Errors name what was wrong and where ("... at line L column C").
class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Number {
    std::string_view written;
    bool is_unsigned = false;  // no sign, fraction or exponent, and within 64 bits
    std::uint64_t value = 0;
  };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the value that starts next.
  Expected<Kind> peek();
  Expected<std::string> read_string();
  Expected<Number> read_number();
  Expected<bool> read_bool();
  Expected<void> read_null();
  // An object or array: begin, then next_member / next_item until they give the end.
  Expected<void> begin_object();
  // The next member's name with its ":" read (into name, unless null), or false at the end.
  Expected<bool> next_member(std::string* name);
  Expected<void> begin_array();
  // Whether another item follows, or false at the end.
  Expected<bool> next_item();
  Expected<void> skip_value();
  // Nothing but white space is left.
  Expected<void> finish();

 private:
  Unexpected<Error> error(std::string_view reason, std::size_t at) const;
  void skip_space();
  Expected<void> scan_string(std::string* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no item read yet
};

}  // namespace platform
