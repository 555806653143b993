#pragma once
// A value or an error: what every fallible platform operation returns.
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// The error of most operations: a display text, ready to be shown or logged, and the system's
// error where a system call failed (empty otherwise), for callers that act on which one it was.
struct Error {
  std::string text;
  std::error_code code{};
};

template <class E>
struct Unexpected {
  E error;
};

inline Unexpected<Error> fail(std::string text) { return {Error{std::move(text)}}; }
inline Unexpected<Error> fail(std::string text, std::error_code code) { return {Error{std::move(text), code}}; }

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Expected(Unexpected<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Expected(Unexpected<F> e) : e_(E(std::move(e.error))), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace platform
