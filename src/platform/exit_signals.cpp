// The exit signals over a self-pipe: the handler only writes a byte, a thread of its own reads it.
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/files.h"
#include "platform/thread.h"

namespace platform {

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_write_fd{-1};

std::mutex g_mutex;
std::function<void()> g_handler;  // empty: end at once
bool g_handler_called = false;
bool g_taken = false;

void on_signal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  // A full pipe already holds a signal that the reader has yet to see.
  if (const int fd = g_write_fd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved_errno;
}

void end_at_once(int) { ::_exit(0); }

// A signal ignored at the start (nohup) stays ignored. A write past the file-size limit fails
// (EFBIG) instead of ending the process where it stands: the end goes on with what it can write.
void handle_exit_signals(void (*handler)(int), int flags) {
  (void)::signal(SIGXFSZ, SIG_IGN);
  for (int signo : kExitSignals) {
    struct sigaction previous {};
    if (::sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction now {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    now.sa_flags = flags;
    (void)::sigaction(signo, &now, nullptr);
  }
}

void read_signals(int fd) {
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(g_mutex);
      if (!g_handler) ::_exit(0);
      if (g_handler_called) continue;
      g_handler_called = true;
      handler = g_handler;
    }
    handler();
  }
}

}  // namespace

Expected<void> take_exit_signals() {
  std::lock_guard lock(g_mutex);
  if (g_taken) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("unable to take the exit signals", errno);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The handler must never block; the reader may.
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail_errno("unable to take the exit signals", errno);
  auto reader = spawn_detached_thread("exit-signals", [fd = read_end.get()] { read_signals(fd); });
  if (!reader) return fail("unable to take the exit signals: " + reader.error().text);
  (void)read_end.release();  // the reader's until the process ends
  g_write_fd.store(write_end.release());
  handle_exit_signals(&on_signal, SA_RESTART);
  g_taken = true;
  return {};
}

void take_exit_signals_before_main() { handle_exit_signals(&end_at_once, 0); }

void on_exit_signal(std::function<void()> handler) {
  (void)take_exit_signals();
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
  g_handler_called = false;
}

}  // namespace platform
