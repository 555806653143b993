// Files and processes over POSIX calls, with the system's own messages as display texts.
#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/fail_fast.h"

// The process environment: copied by environment_copy and passed to a child whose request gives
// none.
extern char** environ;

namespace platform {

namespace {

// Text only, without a "what: " prefix; used where the caller's error already names the operation.
Unexpected<Error> fail_errno(int error) { return fail(errno_text(error)); }

// Writes all bytes; 0, or the error number of the write that failed.
int write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    // An interrupted write wrote nothing, so it is simply tried again.
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes for a non-empty request would otherwise repeat forever; it is reported as
    // EIO.
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// A function-local static, so it exists before any caller needs it; set_command_line_args fills
// it.
std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

// Only system and generic errors get the number suffix, e.g. EACCES gives "Permission denied (os
// error 13)"; other categories give the message alone.
std::string io_error_text(const std::error_code& error) {
  std::string text = error.message();
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    text += " (os error " + std::to_string(error.value()) + ")";
  return text;
}

std::string errno_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

Unexpected<Error> fail_errno(std::string_view what, int error) {
  return fail(std::string(what) + ": " + errno_text(error));
}

// close's error is dropped here; callers that must see it use close() instead.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// release first, so fd_ is -1 even when close fails and the destructor never closes the number
// again; on an empty owner this gives EBADF.
int UniqueFd::close() {
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

Expected<void> remove_file(const std::filesystem::path& path) {
  // unlink removes files and links, never a folder.
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // On POSIX a rename over an existing file replaces it in one step.
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // The launcher writes program files with this, so they are created executable (less umask).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  // The mode applies only when the file is new; an existing file keeps its mode and is truncated.
  if (fd.get() < 0) return fail_errno(errno);
  if (int error = write_all(fd.get(), data, size); error != 0) return fail_errno(error);
  if (int error = fd.close(); error != 0) return fail_errno(error);
  return {};
}

Expected<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path temp = target;
  // The pid in the name keeps two processes apart; two calls of one process for one target share
  // the name, and O_TRUNC reuses a leftover.
  temp += ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW makes a link placed at the temporary name fail the open instead of being written
  // through.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail_errno("cannot create " + temp.string(), errno);
  int error = write_all(fd.get(), bytes.data(), bytes.size());
  // Order matters: the bytes reach the disk and close reports any delayed error before the rename
  // makes them visible under the target.
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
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

Expected<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  // Walks the path one component at a time; "/a/b/" gives "/", "/a", "/a/b" and "/a/b/", where the
  // existing ones fail with EEXIST and are accepted as folders.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something that exists but is not a folder is reported as ENOTDIR rather than EEXIST.
    return fail_errno("cannot create " + partial.string(), error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  // A relative or empty $HOME is ignored in favour of the password database.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative) {
  // Example: the variable unset and home "/home/u" with home_relative ".config" give
  // "/home/u/.config".
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(home_relative);
}

Expected<void> write_new_program_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // Whatever is at the path goes first, so O_EXCL below can create the name.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // O_EXCL never follows a link nor opens what is there; O_NONBLOCK is for a pipe made in the
  // meantime, which O_EXCL refuses anyway.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail_errno(errno);
  struct stat created;
  const bool known = ::fstat(fd.get(), &created) == 0;
  auto undo = [&](int error) {
    // Only our own file: another one may have taken the name since.
    struct stat now;
    // Compares device and inode, so only the file this call created is removed; when fstat failed
    // nothing is removed.
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino)
      ::unlink(path.c_str());
    return fail_errno(error);
  };
  if (int error = write_all(fd.get(), data, size); error != 0) return undo(error);
  if (::fchmod(fd.get(), 0755) != 0) return undo(errno);
  if (int error = fd.close(); error != 0) return undo(error);
  return {};
}

Expected<UnnamedFile> UnnamedFile::create(const std::filesystem::path& folder) {
  // An empty folder means the current one; O_TMPFILE needs write access, hence O_WRONLY.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  return UnnamedFile(fd);
}

Expected<void> UnnamedFile::write(std::span<const std::uint8_t> bytes) {
  if (int error = write_all(fd_.get(), bytes.data(), bytes.size()); error != 0) return fail_errno(error);
  return {};
}

Expected<void> UnnamedFile::link_as_program_file(const std::filesystem::path& path) {
  // The mode goes on the descriptor first, so the file appears under its name already executable.
  if (::fchmod(fd_.get(), 0755) != 0) return fail_errno(errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // linkat never follows a link at its target; an unnamed file is named through /proc, or,
  // without /proc, by its descriptor (which needs a capability).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  // AT_SYMLINK_FOLLOW resolves the /proc entry to the open file itself; linkat fails with EEXIST
  // if something took the name since the unlink, never replacing it.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  const int error = errno;
  // The descriptor form is tried only when /proc is missing; otherwise the first linkat's error is
  // the one returned.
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
  // O_NOFOLLOW fails on a link at the path, and O_NONBLOCK keeps a FIFO there from blocking the
  // open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<void> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

Expected<SharedFileLock> SharedFileLock::take(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno);
  // LOCK_NB: a process holding an exclusive lock makes this fail at once with EWOULDBLOCK; only an
  // interrupted call is retried.
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  const int kept = fd.get();
  (void)fd.release();
  return SharedFileLock(kept);
}

// Giving up ownership without closing keeps the descriptor, and so the lock, open until the
// process ends; close-on-exec keeps it from children.
void SharedFileLock::keep_until_exit() && { (void)fd_.release(); }

// Probes with an exclusive lock, which succeeds only when no process holds a shared one; while the
// probe lasts, a SharedFileLock::take on the file fails.
LockState shared_lock_state(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LockState::Unknown;
  for (;;) {
    // The probe's lock is released when fd closes on return.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockState::Free;  // released with fd
    if (errno == EWOULDBLOCK) return LockState::Held;
    if (errno != EINTR) return LockState::Unknown;
  }
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a link to nothing gives false.
  return ::stat(path.c_str(), &st) == 0;
}

// Example: "/usr/bin::/bin" is searched as "/usr/bin", "." and "/bin"; a trailing colon also adds
// ".", and an empty path_value searches "." alone.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    // A regular file that access says this process's real user may run; folders are skipped.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path, relative to the current folder, without searching.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  for (std::size_t start = 0; start <= path_value.size();) {
    const std::size_t end = std::min(path_value.find(':', start), path_value.size());
    const std::string dir(path_value.substr(start, end - start));
    std::filesystem::path p = std::filesystem::path(dir.empty() ? std::string(".") : dir) / std::string(name);
    if (runnable(p)) return p;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> environment_copy() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

// The pointers point into items, which must outlive the list; the trailing null ends the list for
// exec.
std::vector<char*> raw_list(const std::vector<std::string>& items) {
  std::vector<char*> raw;
  raw.reserve(items.size() + 1);
  for (const auto& item : items) raw.push_back(const_cast<char*>(item.c_str()));
  raw.push_back(nullptr);
  return raw;
}

// The exit status, -1 when the child did not exit normally, nothing when the time ran out; its
// process group is then killed and the child reaped.
std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Fails with -1 where the system has no pidfd_open, which leaves the owner empty and selects the
  // short-sleep loop below.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A waitpid error other than EINTR gives -1, the same as an abnormal exit.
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
  // Reaps the killed child so it does not stay a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

Expected<std::optional<int>> spawn(const SpawnRequest& request, Wait wait) {
  if (request.argv.empty()) return fail("no program to start");
  std::vector<char*> argv = raw_list(request.argv);
  std::vector<char*> env_list;
  if (request.environment) env_list = raw_list(*request.environment);
  // Without a request environment the child gets this process's current one.
  char** env = request.environment ? env_list.data() : environ;

  // The child starts with an empty signal mask and every signal at its default, as a program
  // started from the desktop does, whatever the calling worker thread blocks or the process ignores.
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) return fail_errno(error);
  sigset_t empty, all;
  // sigemptyset and sigfillset set errno only on failure, so error stays 0 in the usual case.
  int error = sigemptyset(&empty) != 0 || sigfillset(&all) != 0 ? errno : 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (wait == Wait::WithinLimit) {
    // A group of its own, so that the time limit ends whatever it started too.
    flags |= POSIX_SPAWN_SETPGROUP;
    if (error == 0) error = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (error == 0) error = posix_spawnattr_setsigmask(&attr, &empty);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all);
  if (error == 0) error = posix_spawnattr_setflags(&attr, flags);
  if (error != 0) {
    posix_spawnattr_destroy(&attr);
    return fail_errno(error);
  }

  posix_spawn_file_actions_t actions;
  if (error = posix_spawn_file_actions_init(&actions); error != 0) {
    posix_spawnattr_destroy(&attr);
    return fail_errno(error);
  }
  // Any setting but Inherited gives the child /dev/null as input; only Silenced also sends output
  // and errors there.
  if (request.streams != ChildStreams::Inherited)
    error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0 && request.streams == ChildStreams::Silenced)
    error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (error == 0 && request.streams == ChildStreams::Silenced)
    error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Only the standard streams go to the child: libraries' descriptors (curl's, Chromium's) may
  // lack close-on-exec.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  // posix_spawnp searches PATH for program; argv, including argv[0], is passed as given.
  if (error == 0) error = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return fail_errno(error);

  // With the time limit, nothing comes back until the child has ended or been killed and reaped.
  if (wait == Wait::WithinLimit) return wait_within(pid, request.limit);
  // Nobody waits for the child, but its exit status must be collected so no zombie stays.
  try {
    // The detached thread owns nothing but the pid and ends once the child is reaped.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // Without a thread the finished child stays a zombie until this process ends; the start
    // itself succeeded.
  }
  // An empty optional: started, with no exit status waited for.
  return std::optional<int>();
}

const std::vector<std::string>& command_line_args() { return stored_args(); }

void set_command_line_args(int argc, char** argv) {
  auto& args = stored_args();
  args.clear();
  // Stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);  // bytes as they are
  detail::name_main_thread();
}

}  // namespace platform
