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
