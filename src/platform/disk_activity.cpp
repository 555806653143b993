/*
 * Fills a DiskActivity from /proc. The written-bytes counter comes from /proc/self/io. Each
 * thread's /proc/self/task/<tid>/syscall is then read to see whether that thread sits in a call
 * that reaches storage. Flushes, renames, links, unlinks and truncations count whatever they act
 * on, while writes count only when their first argument is a descriptor of a regular file. The
 * scan stops at the first such thread, and a /proc file that cannot be opened gives zero or false.
 */
#include "platform/disk_activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

namespace {

// Reads in 512-byte chunks and stops once more than 4096 bytes are held, so the result is at most
// 4607 bytes. A file that cannot be opened gives an empty string, which field and from_chars then
// read as zero or as no call.
std::string read_proc(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;
  }
  return text;
}

// The name is passed with its leading newline so that "\nwrite_bytes:" cannot match inside
// "cancelled_write_bytes:". For "\nwrite_bytes: 8192" the spaces are skipped and 8192 is parsed; a
// missing name or a missing number leaves 0.
std::uint64_t field(std::string_view text, std::string_view name) {
  const auto at = text.find(name);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  const char* begin = text.data() + at + name.size();
  while (begin < text.data() + text.size() && *begin == ' ') ++begin;
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

// Calls that reach the disk whatever they act on: flushes, changes of names and sizes.
bool writes_to_disk(long call) {
  switch (call) {
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_sync:
    case SYS_syncfs:
    case SYS_sync_file_range:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_fallocate:
      return true;
    default:
      return false;
  }
}

// Writes count only to a regular file: one to a pipe or a socket can wait for ever.
bool writes_to_a_file(long call, unsigned long fd) {
  switch (call) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2: {
      // The bound keeps the cast to int from wrapping. The descriptor is then checked with fstat
      // in this process's own descriptor table.
      struct stat st {};
      return fd < 1u << 30 && ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode);
    }
    default:
      return false;
  }
}

bool thread_in_disk_call(std::string_view tid) {
  // "<number> <arguments...>" while in a call, "running" or "-1 ..." otherwise.
  const std::string text = read_proc("/proc/self/task/" + std::string(tid) + "/syscall");
  long call = -1;
  // "running" fails to parse and "-1 ..." parses to a negative number, so neither counts as a
  // call.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), call);
  if (error != std::errc() || call < 0) return false;
  if (writes_to_disk(call)) return true;
  unsigned long fd = 0;
  const char* first = end;
  while (first < text.data() + text.size() && *first == ' ') ++first;
  // The first argument is printed in hexadecimal, so "1 0x1a 0x..." gives call 1 and fd 26.
  if (std::string_view(first, static_cast<std::size_t>(text.data() + text.size() - first)).starts_with("0x")) first += 2;
  std::from_chars(first, text.data() + text.size(), fd, 16);
  return writes_to_a_file(call, fd);
}

}  // namespace

DiskActivity disk_activity() {
  DiskActivity activity;
  const std::string io = read_proc("/proc/self/io");
  activity.written = field(io, "\nwrite_bytes:");
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return activity;
  while (const dirent* entry = ::readdir(tasks)) {
    // Skips "." and "..": only numeric entries are thread ids.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (thread_in_disk_call(entry->d_name)) {
      activity.in_disk_call = true;
      break;
    }
  }
  ::closedir(tasks);
  return activity;
}

}  // namespace platform
