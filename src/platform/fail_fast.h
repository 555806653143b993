#pragma once
// Broken invariants: one report on the standard error stream, then the process ends at once.
#include <string_view>
#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif

namespace platform {

// Where a report points. clang 14 with libstdc++ has no std::source_location (its
// <source_location> needs a builtin that clang gained later), but it has __builtin_COLUMN, which
// gcc lacks; each compiler takes the road it has. As default arguments both name the caller.
struct SourcePosition {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if __has_builtin(__builtin_COLUMN)
  static constexpr SourcePosition current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourcePosition{file, line, column};
  }
#else
  static constexpr SourcePosition current(
      std::source_location where = std::source_location::current()) noexcept {
    return SourcePosition{where.file_name(), where.line(), where.column()};
  }
#endif
};

// Writes "thread '<name>' failed at <file>:<line>:<column>:\n<message>\n" and aborts: no exit
// handler, destructor or other thread runs after it.
[[noreturn]] void fail_fast(std::string_view message,
                            SourcePosition where = SourcePosition::current());

// Names the calling thread for reports (the main thread is "main").
void set_thread_name(std::string_view name);

namespace detail {
// Makes the calling thread "main" in reports unless it has a name; set_command_line_args calls it
// once, from the thread that starts the program.
void name_main_thread();
}  // namespace detail

}  // namespace platform
