#pragma once
// The shell core's side that backends call. Not for the program's code.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
  // Set when the loop has ended (or an end began without it): the process is on its way out.
  std::atomic<bool> ending{false};
  std::unique_ptr<class ExitSignals> exit_signals;

  AppCore();
  ~AppCore();

  // Backends call these on the main thread.
  void window_created(const AppHandle& app, const std::shared_ptr<Window>& window);
  void window_closing(const AppHandle& app, Window& window);
  void window_destroyed(const std::string& label);
  void run_exit_work(const AppHandle& app);
  // The one end of the process, on the main thread with the loop no longer running: the exit
  // work, then the backend torn down, a bounded wait for a task still running on the worker, and
  // the exit with the code.
  [[noreturn]] void end(const AppHandle& app, int code);
};

// How long the end waits for a task still running on the worker (a download) before it ends
// anyway. The replacement of the program file takes milliseconds; a download is given up.
inline constexpr auto kWorkerGrace = std::chrono::seconds(3);

}  // namespace shell::detail
