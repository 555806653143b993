#pragma once
// Broken invariants: one report on the standard error stream, then the process ends at once.
#include <source_location>
#include <string_view>

namespace platform {

// Writes "thread '<name>' failed at <file>:<line>:<column>:\n<message>\n" and aborts: no exit
// handler, destructor or other thread runs after it.
[[noreturn]] void fail_fast(std::string_view message,
                            std::source_location where = std::source_location::current());

// Names the calling thread for reports (the main thread is "main").
void set_thread_name(std::string_view name);

namespace detail {
// Makes the calling thread "main" in reports unless it has a name; set_command_line_args calls it
// once, from the thread that starts the program.
void name_main_thread();
}  // namespace detail

}  // namespace platform
