// Processes over POSIX calls: this one's arguments and environment, and the start of another.
#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fail_fast.h"
#include "platform/files.h"
#include "platform/thread.h"

extern char** environ;

namespace platform {

namespace {

// How long a start waits for a program file that is open for writing to be let go.
constexpr auto kBusyProgramWait = std::chrono::seconds(2);

std::vector<std::string>& stored_args() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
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
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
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

}  // namespace

Expected<std::optional<int>> spawn(const SpawnRequest& request, Wait wait) {
  if (request.argv.empty()) return fail("no program to start");
  std::vector<char*> argv = raw_list(request.argv);
  std::vector<char*> env_list;
  if (request.environment) env_list = raw_list(*request.environment);
  char** env = request.environment ? env_list.data() : environ;

  // The child starts with an empty signal mask and every signal at its default, as a program
  // started from the desktop does, whatever the calling worker thread blocks or the process ignores.
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) return fail_errno(error);
  sigset_t empty, all;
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
  if (error == 0) error = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), env);
  // A program file just written can still be open for writing in a process that another thread
  // forked meanwhile (a library starting a helper) until that process execs or ends: "Text file
  // busy" lasts that long. A file that stays open for writing is an error after the wait.
  const auto busy_until = std::chrono::steady_clock::now() + kBusyProgramWait;
  for (auto pause = std::chrono::milliseconds(1); error == ETXTBSY && std::chrono::steady_clock::now() < busy_until;
       pause = std::min(2 * pause, std::chrono::milliseconds(50))) {
    std::this_thread::sleep_for(pause);
    // What was wanted before the wait may be unwanted after it.
    if (request.abandon && request.abandon()) {
      error = ECANCELED;
      break;
    }
    error = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return fail_errno(error);

  if (wait == Wait::WithinLimit) return wait_within(pid, request.limit);
  // Nobody waits for the child, but its exit status must be collected so no zombie stays.
  // Without a thread the finished child stays a zombie until this process ends; the start
  // itself succeeded.
  (void)spawn_detached_thread("reaper", [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return std::optional<int>();
}

const std::vector<std::string>& command_line_args() { return stored_args(); }

void set_command_line_args(int argc, char** argv) {
  auto& args = stored_args();
  args.clear();
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);  // bytes as they are
  detail::name_main_thread();
}

Expected<std::filesystem::path> current_program_path() {
  std::error_code error;
  auto reported = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot read /proc/self/exe: " + io_error_text(error));
  if (reported.empty()) return fail("the system reports no program file");
  // A file deleted under the running process is reported with " (deleted)" after its name, and
  // a file renamed over it keeps the name: either way the path names another file or none.
  struct stat running {}, named {};
  if (::stat("/proc/self/exe", &running) == 0) {
    if (::stat(reported.c_str(), &named) != 0) {
      const int stat_error = errno;
      if (stat_error == ENOENT || stat_error == ENOTDIR) return fail("the program file has been deleted");
    } else if (named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
      return fail("the program file has been replaced");
    }
  }
  auto canonical = std::filesystem::canonical(reported, error);
  return error ? reported : canonical;
}

}  // namespace platform
