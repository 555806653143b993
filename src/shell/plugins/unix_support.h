#pragma once
// Small POSIX helpers shared by the plug-ins: an fd owner, XDG base folders, private folders,
// atomic file replacement and starting a program without a shell.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

extern char** environ;

namespace shell::unix_support {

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
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "Permission denied (os error 13)", the form io_error_text uses.
inline std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

inline platform::Unexpected<platform::Error> fail_errno(std::string_view what, int error) {
  return platform::fail(std::string(what) + ": " + errno_text(error));
}

inline std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (the
// XDG Base Directory rules ignore relative values), else the default under the home folder.
inline std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(home_relative);
}

// mkdir -p, new folders created with the mode.
inline platform::Expected<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail_errno("cannot create " + partial.string(), error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old file or the whole new one.
inline platform::Expected<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                      mode_t mode) {
  std::filesystem::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail_errno("cannot create " + temp.string(), errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return fail_errno("cannot write " + temp.string(), error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail_errno("cannot write " + temp.string(), error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail_errno("cannot replace " + target.string(), error);
  }
  return {};
}

// Starts a program found on PATH with the arguments (argv[0] included), no shell in between;
// standard input from /dev/null, signal mask and dispositions reset for the child.
inline platform::Expected<pid_t> spawn_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return platform::fail("no program to start");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail_errno("cannot start " + argv[0], e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail_errno("cannot start " + argv[0], e);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int e = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail_errno("cannot start " + argv[0], e);
  return pid;
}

// Waits for the child; its exit status, or -1 when it did not exit normally.
inline int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace shell::unix_support
