#pragma once
// The shell core's side that backends call. Not for the program's code.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"

namespace shell::detail {

struct Listener {
  ListenerId id;
  std::string event;
  EventListener fn;
};

struct AppCore {
  std::unique_ptr<AppContext> context;
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::size_t started_plugins = 0;
  SetupHook setup;

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;

  std::mutex listeners_mutex;
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  std::mutex worker_mutex;
  std::shared_ptr<struct Worker> worker;

  std::once_flag exit_once;
  // Set at the first moment of the end (a close of the last window, an exit request, an exit
  // signal): the process is on its way out. exit_begun reads it.
  std::atomic<bool> ending{false};
  // Set once the event loop has ended.
  std::atomic<bool> loop_ended{false};
  // How long the whole end may take from its first moment before the process ends anyway, with
  // the end's code. Unset, only end() bounds it (tests that run the loop themselves and go on).
  std::optional<std::chrono::milliseconds> end_limit;
  std::mutex end_mutex;
  std::chrono::steady_clock::time_point end_began;
  std::shared_ptr<struct EndWatch> end_watch;

  AppCore();
  ~AppCore();

  // Backends call these on the main thread.
  void window_created(const AppHandle& app, const std::shared_ptr<Window>& window);
  void window_closing(const AppHandle& app, Window& window);
  void window_destroyed(const std::string& label);
  void run_exit_work(const AppHandle& app);
  // The first moment of the end, from any thread; later calls do nothing. Arms the end's limit
  // when one is set.
  void begin_end(int code);
  // Starts the thread that ends the process once the end's limit has passed (at most once).
  void arm_end_watch(int code);
  // The one end of the process, on the main thread with the loop no longer running: the exit
  // work, then the backend torn down, a bounded wait for a task still running on the worker, and
  // the exit with the code. Bounded as a whole by end_limit (kEndLimit when unset).
  [[noreturn]] void end(const AppHandle& app, int code);
};

// How long the end waits for a task still running on the worker (a download) before it ends
// anyway. The replacement of the program file takes milliseconds; a download is given up.
inline constexpr auto kWorkerGrace = std::chrono::seconds(3);

// How long the whole end of the program may take; past it the process ends where it stands.
inline constexpr std::chrono::milliseconds kEndLimit{10000};

}  // namespace shell::detail
