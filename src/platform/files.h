#pragma once
// Files: the few operations the launcher needs on them, with display texts for errors.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/expected.h"

namespace platform {

// The system's message for the error, e.g. "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& error);
// The same for an errno value.
std::string errno_text(int error);
// The errno text, with the error kept.
Unexpected<Error> fail_errno(int error);
// "what: " and the errno text, with the error kept.
Unexpected<Error> fail_errno(std::string_view what, int error);

// Owns a file descriptor: closes it when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and gives close's error number (0 when it succeeded): a delayed write error of
  // some file systems only shows here.
  int close();

 private:
  int fd_ = -1;
};

Expected<void> remove_file(const std::filesystem::path& path);
Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates or truncates, writes all bytes.
Expected<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size);
// Writes a temporary file beside the target, flushes it to the disk and renames it over the
// target, so a reader sees the old file or the whole new one. Texts name the file that failed.
Expected<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);
// mkdir -p, new folders created with the mode.
Expected<void> make_dirs(const std::filesystem::path& dir, mode_t mode);
// The home folder: $HOME when absolute, else the password database's.
std::optional<std::filesystem::path> home_dir();
// An XDG base folder: the variable when it holds an absolute path (the XDG Base Directory rules
// ignore relative values), else the default under the home folder.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative);
// Writes a program file that bears its name only whole: the bytes go to a fresh random name
// beside the path ("<path>.tmp-" and 16 hexadecimal digits), created exclusively (never through a
// link, never opening a device or a pipe), are given mode 0755 on the descriptor and flushed to
// the disk, and the file is then renamed over whatever is at the path. A failure removes the
// temporary file and gives the first error.
Expected<void> write_new_program_file(const std::filesystem::path& path, const void* data, std::size_t size);
// Removes what an interrupted write_new_program_file of that path left beside it: the names it
// gives its temporary files, and no other.
void remove_new_program_file_temporaries(const std::filesystem::path& path);
// A file without a name in a folder (O_TMPFILE): what is written to it has no name until
// link_as_program_file gives it one, and is gone if that never happens.
class UnnamedFile {
 public:
  // Fails with the system's text, among others where the file system cannot make such files.
  static Expected<UnnamedFile> create(const std::filesystem::path& folder);
  UnnamedFile(UnnamedFile&& other) noexcept = default;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  // Appends all bytes.
  Expected<void> write(std::span<const std::uint8_t> bytes);
  // Mode 0755 on the descriptor, then the name: whatever was at it is removed first and a link
  // there is never followed. Only once.
  Expected<void> link_as_program_file(const std::filesystem::path& path);

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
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
  SharedFileLock(SharedFileLock&& other) noexcept = default;
  SharedFileLock& operator=(SharedFileLock&&) = delete;
  // Keeps the lock until the process ends.
  void keep_until_exit() &&;

 private:
  explicit SharedFileLock(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Whether a process still holds a shared lock on the file: Held, Free, or Unknown when the file
// cannot be opened for reading (or is not a regular file).
enum class LockState { Free, Held, Unknown };
LockState shared_lock_state(const std::filesystem::path& path);

// Whether the metadata of the path can be read.
bool file_exists(const std::filesystem::path& path);

// --- Files that others can write, read with bounds; what interrupted atomic writes left.

// The bytes of a regular file of at most max_size bytes. Opened without following a link and
// without waiting for a writer, so that a link, a FIFO or a device in its place fails at once; a
// file that grows past the bound while it is read fails too.
Expected<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Removes the temporaries that interrupted write_file_atomically calls left beside the target
// ("<target>.tmp-<pid>"): those of processes that no longer run, and this process's own; never
// one that another live process may be writing now. What cannot be removed stays.
void remove_stale_atomic_temporaries(const std::filesystem::path& target);

// --- Replacing a file in place ---
// Swaps the files two names in one folder stand for, in one step (renameat2 with
// RENAME_EXCHANGE): each name goes on naming a whole file throughout. Fails, among others, where
// the file system cannot swap (EINVAL, ENOSYS or EOPNOTSUPP).
Expected<void> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);

// --- the program file's siblings after an update ---

// Whether both paths name the same file (the same device and inode); false when either cannot be read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a running process has the file as its program: it holds a shared lock on it (see
// SharedFileLock), or the system refuses to open it for writing because it is being executed
// (which can only be told where writing would be allowed).
bool runs_as_program(const std::filesystem::path& path);

// --- Folders and lock files of this user's own ---

// Whether the path is a real folder (not a link) of this process's user in which nobody else can
// make or replace entries; with private_only, one that nobody else can reach at all.
bool is_users_folder(const std::filesystem::path& path, bool private_only);
// Makes the folder, reachable by this user only, where nothing is at the path yet.
void make_private_folder(const std::filesystem::path& path);

// An exclusive lock (flock) on a regular file of this user's, tried without waiting; the
// descriptor holds it while open. The file is made (mode 0600) when missing, never through a
// link; where it cannot be written it is opened for reading, which a lock needs no more than.
struct ExclusiveLockAttempt {
  enum class State { Ours, HeldElsewhere, Unusable };
  State state = State::Unusable;
  UniqueFd fd;
};
ExclusiveLockAttempt try_exclusive_lock(const std::filesystem::path& path);

// The device and inode of an open file, as "<device>-<inode>"; none when the system does not tell.
std::optional<std::string> file_identity(int fd);
// The same for the file at a path; none when it cannot be read.
std::optional<std::string> file_identity(const std::filesystem::path& path);

// Removes what is at the path, whatever it is: a file, a link, a socket or an empty folder.
void remove_entry(const std::filesystem::path& path);

}  // namespace platform
