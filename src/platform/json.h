#pragma once
// The one JSON reader: everything the launcher reads as JSON, from the network or from disk, goes
// through it (nlohmann-json only writes). Strict RFC 8259, read value by value with nothing
// built: a typed reader takes the values it wants and skips the others, whatever their size,
// depth or number range, in constant stack. Errors name what was wrong and where
// ("... at line L column C", the column of the byte where it was found, or one past the end).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace platform {

class JsonReader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Number {
    std::string_view written;
    bool is_unsigned = false;  // no sign, fraction or exponent, and within 64 bits
    std::uint64_t value = 0;
    // No fraction or exponent (a sign or any size allowed).
    bool integral() const { return written.find_first_of(".eE") == std::string_view::npos; }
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
  // A whole object or array: each(name) or each() is called with the reader at a member's or an
  // item's value, which it reads or skips; the first error ends the walk and is given.
  template <class Each>
  Expected<void> read_object(Each&& each);
  template <class Each>
  Expected<void> read_array(Each&& each);
  // Nothing but white space is left.
  Expected<void> finish();

  // The value that starts next as type errors name it: string "x" (quotes, backslashes and
  // control characters escaped), integer `-1`, floating point `1e6`, boolean `true`, null, map,
  // sequence. A scalar is read; a container is not entered.
  Expected<std::string> describe_next();
  // A number as describe_next names it.
  static std::string describe(const Number& number);

 private:
  Unexpected<Error> error(std::string_view reason, std::size_t at) const;
  void skip_space();
  Expected<void> scan_string(std::string* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no item read yet
};

template <class Each>
Expected<void> JsonReader::read_object(Each&& each) {
  if (auto ok = begin_object(); !ok) return ok;
  std::string name;
  for (;;) {
    name.clear();
    auto more = next_member(&name);
    if (!more) return unexpected(more.error());
    if (!*more) return {};
    if (auto ok = each(name); !ok) return ok;
  }
}

template <class Each>
Expected<void> JsonReader::read_array(Each&& each) {
  if (auto ok = begin_array(); !ok) return ok;
  for (;;) {
    auto more = next_item();
    if (!more) return unexpected(more.error());
    if (!*more) return {};
    if (auto ok = each(); !ok) return ok;
  }
}

}  // namespace platform
