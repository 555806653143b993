// Files over POSIX calls, with the system's own messages as display texts.
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"

namespace platform {

namespace {

// Writes all bytes; 0, or the error number of the write that failed.
int write_all(int fd, const void* data, std::size_t size) {
  // Loops over short writes and retries on EINTR. A write that returns 0 is reported as EIO, so
  // the loop cannot spin without making progress.
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

// Appends the number for system and generic errors, giving for example "No such file or directory
// (os error 2)".
std::string io_error_text(const std::error_code& error) {
  std::string text = error.message();
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    text += " (os error " + std::to_string(error.value()) + ")";
  return text;
}

std::string errno_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

Unexpected<Error> fail_errno(int error) {
  return fail(errno_text(error), std::error_code(error, std::system_category()));
}

// Prefixes the context, as in "cannot create /a/b: Permission denied (os error 13)". The error
// code is kept so that callers can test it.
Unexpected<Error> fail_errno(std::string_view what, int error) {
  return fail(std::string(what) + ": " + errno_text(error), std::error_code(error, std::system_category()));
}

// Closes the descriptor held before, if any, then takes ownership of fd.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Releases the descriptor first, so that destruction never closes it a second time even when close
// fails. Returns 0 or the errno of close.
int UniqueFd::close() {
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

Expected<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // The launcher writes program files with this, so they are created executable (less umask).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0) return fail_errno(errno);
  if (int error = write_all(fd.get(), data, size); error != 0) return fail_errno(error);
  if (int error = fd.close(); error != 0) return fail_errno(error);
  return {};
}

// Writes to "<target>.tmp-<pid>" (for "cfg.json" in process 1234, "cfg.json.tmp-1234") and then
// renames it over target. Readers therefore see either the old file or the complete new one. On
// any failure the temporary is unlinked. remove_stale_atomic_temporaries recognises this naming.
Expected<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses a link placed at the temporary name. O_TRUNC empties a leftover from an
  // earlier run with the same process number.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail_errno("cannot create " + temp.string(), errno);
  int error = write_all(fd.get(), bytes.data(), bytes.size());
  // fsync comes before the rename, so the new name never points at data not yet on disk.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // An error from close counts as a failed write, because delayed write errors can surface there.
  if (error == 0) error = fd.close();
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail_errno("cannot write " + temp.string(), error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return fail_errno("cannot replace " + target.string(), error);
  }
  return {};
}

// Creates each prefix in turn; for "/a/b" that is "/", "/a", then "/a/b". A prefix that exists as
// a directory is accepted. One that exists as anything else fails with ENOTDIR rather than EEXIST.
Expected<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail_errno("cannot create " + partial.string(), error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

// HOME is used only when it is absolute; otherwise the password entry's directory is used, again
// only if absolute.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// An absolute value of the variable wins. Otherwise home_relative is joined to the home directory,
// so home "/h" and ".cache" give "/h/.cache". With no home directory the result is nullopt.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(home_relative);
}

namespace {

// 16 hexadecimal digits from the kernel's random source; pid and time where it has none.
std::string random_hex() {
  std::array<std::uint8_t, 8> bytes{};
  // GRND_NONBLOCK makes getrandom fail rather than wait when the kernel has no randomness ready.
  // In that case, or on a short read, the process number shifted left by 40 is XORed with the
  // clock.
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
    const auto value = (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes.data(), &value, bytes.size());
  }
  return hex_lower(bytes);
}

// Unlinks the entries beside target named "<target's name>.tmp-" and a suffix that removable takes.
template <class Removable>
void remove_temporaries_of(const std::filesystem::path& target, Removable removable) {
  // The prefix is the target's file name plus ".tmp-"; the suffix after it is handed to removable.
  // A directory error ends the scan silently.
  const std::string prefix = target.filename().string() + ".tmp-";
  // A bare file name has no parent, so the current directory is scanned.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && removable(std::string_view(name).substr(prefix.size())))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Expected<void> write_new_program_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // O_EXCL never follows a link nor opens what is there; O_NONBLOCK is for a pipe made in the
  // meantime, which O_EXCL refuses anyway. The name is random, so nobody can have it ready.
  std::filesystem::path temp;
  UniqueFd fd;
  // Up to 8 random names are tried. Only EEXIST leads to another try; any other error fails at
  // once.
  for (int attempt = 0;; ++attempt) {
    temp = path;
    temp += ".tmp-" + random_hex();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST || attempt == 7) return fail_errno(errno);
  }
  struct stat created;
  // The device and inode of the created file are recorded, so that undo can tell it apart from
  // whatever later takes its name.
  const bool known = ::fstat(fd.get(), &created) == 0;
  auto undo = [&](int error) {
    // Only our own file: another one may have taken the name since.
    struct stat now;
    if (known && ::lstat(temp.c_str(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino)
      ::unlink(temp.c_str());
    return fail_errno(error);
  };
  // The order is write, then fchmod to 0755, then fsync, then close, then rename. Because the file
  // is created 0600, it is never executable under its temporary name while incomplete, and it
  // reaches the final path only once flushed.
  if (int error = write_all(fd.get(), data, size); error != 0) return undo(error);
  if (::fchmod(fd.get(), 0755) != 0) return undo(errno);
  if (::fsync(fd.get()) != 0) return undo(errno);
  if (int error = fd.close(); error != 0) return undo(error);
  // rename replaces whatever is at the path, a link or a pipe included, without opening it.
  if (::rename(temp.c_str(), path.c_str()) != 0) return undo(errno);
  return {};
}

void remove_new_program_file_temporaries(const std::filesystem::path& path) {
  remove_temporaries_of(path, [](std::string_view suffix) {
    // Matches the 16 lowercase hexadecimal digits that random_hex produces, so temporaries from
    // write_file_atomically (a decimal process number) are left alone.
    return suffix.size() == 16 && suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  });
}

Expected<UnnamedFile> UnnamedFile::create(const std::filesystem::path& folder) {
  // O_TMPFILE creates a file with no name in folder. It vanishes on close unless
  // link_as_program_file gives it one.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  return UnnamedFile(fd);
}

Expected<void> UnnamedFile::write(std::span<const std::uint8_t> bytes) {
  if (int error = write_all(fd_.get(), bytes.data(), bytes.size()); error != 0) return fail_errno(error);
  return {};
}

Expected<void> UnnamedFile::link_as_program_file(const std::filesystem::path& path) {
  if (::fchmod(fd_.get(), 0755) != 0) return fail_errno(errno);
  // linkat does not replace an existing name, so the old entry is unlinked first. Its absence
  // (ENOENT) is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // linkat never follows a link at its target; an unnamed file is named through /proc, or,
  // without /proc, by its descriptor (which needs a capability).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int error = errno;
  // The descriptor-based fallback is tried only when the /proc link failed with ENOENT and
  // /proc/self/fd is absent; otherwise the first error is returned.
  if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
      ::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
    return {};
  return fail_errno(error);
}

Expected<void> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> sync_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and O_NOFOLLOW refuses a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> sync_folder(const std::filesystem::path& folder) {
  // Flushing the directory makes creations and renames inside it durable. An empty path means the
  // current directory.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<SharedFileLock> SharedFileLock::take(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  // Non-blocking: while another process holds an exclusive lock this fails at once with
  // EWOULDBLOCK. Only EINTR is retried.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  // Ownership of the descriptor passes to the SharedFileLock; the release keeps the UniqueFd from
  // closing it and dropping the lock.
  const int kept = fd.get();
  (void)fd.release();
  return SharedFileLock(kept);
}

// The descriptor is never closed here, so the shared lock stays until the process ends.
void SharedFileLock::keep_until_exit() && { (void)fd_.release(); }

// Tries a non-blocking exclusive lock. Success means nobody holds a shared one, and closing fd on
// return drops the trial lock again. A file that is missing, unreadable or not regular gives
// Unknown.
LockState shared_lock_state(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LockState::Unknown;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockState::Free;  // released with fd
    if (errno == EWOULDBLOCK) return LockState::Held;
    if (errno != EINTR) return LockState::Unknown;
  }
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// --- Files that others can write, read with bounds; what interrupted atomic writes left.

Expected<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_size) {
  // O_NONBLOCK and O_NOFOLLOW keep a FIFO from blocking and a link from being followed. The size
  // is checked twice: by fstat first, then by the read itself.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail_errno("cannot open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno("cannot read " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_size)
    return fail(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  // One byte more than allowed tells a file that grew meanwhile.
  std::string text(max_size + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("cannot read " + path.string(), errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_size) return fail(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  text.resize(done);
  return text;
}

void remove_stale_atomic_temporaries(const std::filesystem::path& target) {
  // The name write_file_atomically gives its temporary: the writer's process number.
  remove_temporaries_of(target, [](std::string_view digits) {
    // At most 9 digits keep the value within a pid_t, so stol cannot overflow.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    // A temporary is removed when it is this process's own, or when kill(pid, 0) finds no such
    // process. EPERM means the process exists under another user, so its file is kept.
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno != EPERM);
  });
}

// --- Replacing a file in place ---

Expected<void> exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Swaps the two names in one step; both must exist. Requires Linux renameat2.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return fail_errno(errno);
  return {};
}

// --- the program file's siblings after an update ---

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  // A missing or unreadable path gives false. stat follows links, so a link and its target count
  // as the same file.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool runs_as_program(const std::filesystem::path& path) {
  // A file counts as running when a shared lock is held on it. Otherwise, opening it for writing
  // fails with ETXTBSY while some process executes it; the open does not truncate, and a
  // successful open means false.
  if (shared_lock_state(path) == LockState::Held) return true;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  return fd.get() < 0 && errno == ETXTBSY;
}

// --- Folders and lock files of this user's own ---

bool is_users_folder(const std::filesystem::path& path, bool private_only) {
  struct stat st {};
  // lstat means a link to a folder does not count. private_only forbids every group and other bit
  // (077); otherwise only their write bits (022) are forbidden.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (private_only ? 077 : 022)) == 0;
}

// Errors, an existing path among them, are ignored.
void make_private_folder(const std::filesystem::path& path) { (void)::mkdir(path.c_str(), 0700); }

ExclusiveLockAttempt try_exclusive_lock(const std::filesystem::path& path) {
  ExclusiveLockAttempt attempt;
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // The lock file is created 0600. On a read-only file system or a permission error it is opened
  // read-only instead, since flock works on any open descriptor.
  attempt.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  if (!attempt.fd && (errno == EROFS || errno == EACCES || errno == EPERM))
    attempt.fd = UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
  if (!attempt.fd) return attempt;
  struct stat st {};
  // A lock file that is not regular or not owned by this user is rejected with the state left as
  // it was, though the descriptor stays open in the result.
  if (::fstat(attempt.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return attempt;
  int locked;
  do {
    locked = ::flock(attempt.fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // Only EWOULDBLOCK marks the lock as held elsewhere; any other flock error leaves the state
  // unchanged.
  if (locked == 0)
    attempt.state = ExclusiveLockAttempt::State::Ours;
  else if (errno == EWOULDBLOCK)
    attempt.state = ExclusiveLockAttempt::State::HeldElsewhere;
  return attempt;
}

std::optional<std::string> file_identity(int fd) {
  struct stat st {};
  // The identity is "<device>-<inode>" in decimal, e.g. "2049-131074". It is equal for two names
  // of one file.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::optional<std::string> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

void remove_entry(const std::filesystem::path& path) {
  // unlink of a directory fails with EISDIR on Linux or EPERM under POSIX; only then is rmdir
  // tried, and it removes empty directories only.
  if (::unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path.c_str());
}

}  // namespace platform
