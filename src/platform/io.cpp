// Files and processes over POSIX calls, with the system's own messages as display texts.
#include "platform/io.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/fail_fast.h"

extern char** environ;

namespace platform {

namespace {

std::string errno_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

Unexpected<Error> fail_errno(int error) { return fail(errno_text(error)); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and gives close's error number (0 when it succeeded): a delayed write error of
  // some file systems only shows here.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::string io_error_text(const std::error_code& error) {
  std::string text = error.message();
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    text += " (os error " + std::to_string(error.value()) + ")";
  return text;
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
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (fd.get() < 0) return fail_errno(errno);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd.get(), bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  if (int error = fd.close(); error != 0) return fail_errno(error);
  return {};
}

Expected<void> write_new_program_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // O_EXCL never follows a link nor opens what is there; O_NONBLOCK is for a pipe made in the
  // meantime, which O_EXCL refuses anyway.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail_errno(errno);
  struct stat created;
  const bool known = ::fstat(fd.get(), &created) == 0;
  auto undo = [&](int error) {
    // Only our own file: another one may have taken the name since.
    struct stat now;
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino)
      ::unlink(path.c_str());
    return fail_errno(error);
  };
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd.get(), bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  if (::fchmod(fd.get(), 0755) != 0) return undo(errno);
  if (int error = fd.close(); error != 0) return undo(error);
  return {};
}

Expected<UnnamedFile> UnnamedFile::create(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  return UnnamedFile(fd);
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void> UnnamedFile::write(std::span<const std::uint8_t> bytes) {
  const auto* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Expected<void> UnnamedFile::link_as_program_file(const std::filesystem::path& path) {
  if (::fchmod(fd_, 0755) != 0) return fail_errno(errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // linkat never follows a link at its target; an unnamed file is named through /proc, or,
  // without /proc, by its descriptor (which needs a capability).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int error = errno;
  if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 &&
      ::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
    return {};
  return fail_errno(error);
}

Expected<void> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> sync_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> sync_folder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<SharedFileLock> SharedFileLock::take(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  const int kept = fd.get();
  (void)fd.release();
  return SharedFileLock(kept);
}

SharedFileLock::SharedFileLock(SharedFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SharedFileLock::~SharedFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void SharedFileLock::keep_until_exit() && { fd_ = -1; }

LockState shared_lock_state(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

Expected<void> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with an empty signal mask and SIGPIPE at its default, as a program started
  // from the desktop does, whatever the calling worker thread blocks or the process ignores.
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) return fail_errno(error);
  sigset_t empty, default_signals;
  int error = sigemptyset(&empty) != 0 || sigemptyset(&default_signals) != 0 ||
                      sigaddset(&default_signals, SIGPIPE) != 0
                  ? errno
                  : 0;
  if (error == 0) error = posix_spawnattr_setsigmask(&attr, &empty);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error != 0) {
    posix_spawnattr_destroy(&attr);
    return fail_errno(error);
  }

  // Only the standard streams go to the child: libraries' descriptors (curl's, Chromium's) may
  // lack close-on-exec.
  posix_spawn_file_actions_t actions;
  if (error = posix_spawn_file_actions_init(&actions); error != 0) {
    posix_spawnattr_destroy(&attr);
    return fail_errno(error);
  }
  error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return fail_errno(error);

  // Nobody waits for the child, but its exit status must be collected so no zombie stays.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // Without a thread the finished child stays a zombie until this process ends; the start
    // itself succeeded.
  }
  return {};
}

const std::vector<std::string>& command_line_args() { return stored_args(); }

void set_command_line_args(int argc, char** argv) {
  auto& args = stored_args();
  args.clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);  // bytes as they are
  detail::name_main_thread();
}

}  // namespace platform
