#pragma once
// What this process is doing to its files, read from /proc: tells an end that writes slowly from
// one that has stopped.
#include <cstdint>

namespace platform {

struct DiskActivity {
  // The bytes this process has caused to be written to storage so far.
  std::uint64_t written = 0;
  // Whether a thread of this process is inside (or, traced, entering) a call that writes to a
  // file system: a flush, a write to a regular file, a change of names, a truncation.
  bool in_disk_call = false;
};

DiskActivity disk_activity();

}  // namespace platform
