// The report of a broken invariant, then abort: nothing unwinds and no exit handler runs.
#include "platform/fail_fast.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace platform {

namespace {

thread_local std::optional<std::string> t_thread_name;
std::atomic<bool> g_main_named{false};

void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no standard error stream: the report is lost, the abort still happens
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void fail_fast(std::string_view message, SourcePosition where) {
  std::string report;
  try {
    report = "thread '";
    report += t_thread_name ? *t_thread_name : "<unnamed>";
    report += "' failed at ";
    report += where.file;
    report += ':' + std::to_string(where.line) + ':' + std::to_string(where.column) + ":\n";
    report += message;
    report += '\n';
  } catch (...) {
    report.clear();
  }
  // One write, so reports from two failing threads do not interleave.
  if (!report.empty()) write_all(report.data(), report.size());
  else {
    static constexpr char fallback[] = "fatal error (no memory for the report)\n";
    write_all(fallback, sizeof fallback - 1);
  }

  ::signal(SIGABRT, SIG_DFL);  // a handler installed for SIGABRT must not get to run code
  std::abort();
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // The system keeps at most 15 bytes; cut on a UTF-8 character boundary.
  std::size_t size = std::min<std::size_t>(name.size(), 15);
  if (size < name.size())
    while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  const std::string system_name(name.substr(0, size));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

namespace detail {
void name_main_thread() {
  if (g_main_named.exchange(true)) return;
  if (!t_thread_name) t_thread_name = "main";
}
}  // namespace detail

}  // namespace platform
