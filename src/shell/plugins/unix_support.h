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

#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The program file that a PATH search would start: the first executable regular file named so in
// the folders of path_value (an empty entry is the working folder); a name with a '/' is taken as is.
inline std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  for (std::size_t start = 0; start <= path_value.size();) {
    std::size_t end = std::min(path_value.find(':', start), path_value.size());
    std::string dir(path_value.substr(start, end - start));
    std::filesystem::path p = std::filesystem::path(dir.empty() ? std::string(".") : dir) / std::string(name);
    if (runnable(p)) return p;
    start = end + 1;
  }
  return std::nullopt;
}

// The calling thread's copy of the environment, for a child started later from another thread.
inline std::vector<std::string> environment_copy() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts a helper program that must not speak for us: the program file as given (no PATH search),
// the environment as given, standard input, output and error on /dev/null, in a process group of
// its own so that a time limit can end whatever it started; signal mask and dispositions reset.
inline platform::Expected<pid_t> spawn_quiet(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env) {
  if (argv.empty()) return platform::fail("no program to start");
  std::vector<char*> raw_argv, raw_env;
  for (const auto& a : argv) raw_argv.push_back(const_cast<char*>(a.c_str()));
  raw_argv.push_back(nullptr);
  for (const auto& e : env) raw_env.push_back(const_cast<char*>(e.c_str()));
  raw_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail_errno("cannot start " + argv[0], e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail_errno("cannot start " + argv[0], e);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int e = posix_spawn(&pid, program.c_str(), &actions, &attr, raw_argv.data(), raw_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail_errno("cannot start " + argv[0], e);
  return pid;
}

// Waits at most `limit` for a child of spawn_quiet: its exit status, -1 when it did not exit
// normally, nothing when the time ran out; its process group is then killed and the child reaped.
inline std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));  // no pidfd: look again soon
    }
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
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
