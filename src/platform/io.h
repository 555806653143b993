#pragma once
// Files and processes: the few operations the launcher needs, with display texts for errors.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/expected.h"

namespace platform {

// The system's message for the error, e.g. "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& error);

Expected<void> remove_file(const std::filesystem::path& path);
Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates or truncates, writes all bytes.
Expected<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size);
// Writes a program file afresh: whatever is at the path is removed first, the file is created
// exclusively (never through a link, never opening a device or a pipe), written whole and given
// mode 0755 on its descriptor. A failure removes what was written and gives the first error.
Expected<void> write_new_program_file(const std::filesystem::path& path, const void* data, std::size_t size);
// A file without a name in a folder (O_TMPFILE): what is written to it has no name until
// link_as_program_file gives it one, and is gone if that never happens.
class UnnamedFile {
 public:
  // Fails with the system's text, among others where the file system cannot make such files.
  static Expected<UnnamedFile> create(const std::filesystem::path& folder);
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  ~UnnamedFile();
  // Appends all bytes.
  Expected<void> write(std::span<const std::uint8_t> bytes);
  // Mode 0755 on the descriptor, then the name: whatever was at it is removed first and a link
  // there is never followed. Only once.
  Expected<void> link_as_program_file(const std::filesystem::path& path);

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A second name for a file; never replaces what is at the new name.
Expected<void> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);
// Flushes a file's data and metadata to the disk.
Expected<void> sync_file(const std::filesystem::path& path);
// Flushes a folder's entries to the disk, so renames and links made in it survive a power loss.
Expected<void> sync_folder(const std::filesystem::path& folder);
// An open file with a shared lock (flock) on it, held while the descriptor is open: by a running
// process until it ends, whatever name the file has by then. The descriptor is closed on exec.
class SharedFileLock {
 public:
  static Expected<SharedFileLock> take(const std::filesystem::path& path);
  SharedFileLock(SharedFileLock&& other) noexcept;
  SharedFileLock& operator=(SharedFileLock&&) = delete;
  ~SharedFileLock();
  // Keeps the lock until the process ends.
  void keep_until_exit() &&;

 private:
  explicit SharedFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a process still holds a shared lock on the file: Held, Free, or Unknown when the file
// cannot be opened for reading (or is not a regular file).
enum class LockState { Free, Held, Unknown };
LockState shared_lock_state(const std::filesystem::path& path);

// Whether the metadata of the path can be read.
bool file_exists(const std::filesystem::path& path);

// Starts a program with the arguments (argv[0] is the program path), inheriting the working
// directory, environment and standard streams; does not wait for it.
Expected<void> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// The process's arguments, argv[0] first, as captured at start by set_command_line_args.
const std::vector<std::string>& command_line_args();
void set_command_line_args(int argc, char** argv);

}  // namespace platform
