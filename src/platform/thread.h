#pragma once
// A thread with a chosen stack size whose body's result is taken when it is joined.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/expected.h"

namespace platform {

namespace detail {
// Starts body on a new thread with the given stack size (0: the default) and name; returns a
// joinable handle or the system's error text.
Expected<std::shared_ptr<void>> start_thread(std::size_t stack_size, std::string name, std::function<void()> body);
void join_thread_handle(const std::shared_ptr<void>& handle);
}  // namespace detail

// Starts body on a thread nobody joins, with the system's default stack, under the same guard as
// every other thread: an exception out of body is a broken invariant (fail_fast, with the name).
Expected<void> spawn_detached_thread(std::string name, std::function<void()> body);

template <class T>
class JoinableThread {
 public:
  T join() {
    detail::join_thread_handle(handle_);
    return std::move(**result_);
  }

 private:
  template <class U, class F>
  friend Expected<JoinableThread<U>> spawn_thread(std::size_t, std::string, F);
  std::shared_ptr<void> handle_;
  std::shared_ptr<std::optional<T>> result_;
};

template <class T, class F>
Expected<JoinableThread<T>> spawn_thread(std::size_t stack_size, std::string name, F body) {
  JoinableThread<T> t;
  t.result_ = std::make_shared<std::optional<T>>();
  auto result = t.result_;
  auto handle = detail::start_thread(stack_size, std::move(name),
                                     [result, body = std::move(body)]() mutable { result->emplace(body()); });
  if (!handle) return unexpected(handle.error());
  t.handle_ = std::move(*handle);
  return t;
}

}  // namespace platform
