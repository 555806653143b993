#pragma once
// The shell core's side that backends call. Not for the program's code.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// An end that makes no progress for this long is cut: no step of it ends, nothing of the process
// reaches the disk, and no thread of it is inside a call that writes to the disk.
inline constexpr std::chrono::milliseconds kEndStall{10000};

// The longest an end may take however it writes: as long as a desktop session's service manager
// gives a program to stop (90 s by default) before it kills it.
inline constexpr std::chrono::milliseconds kEndCeiling{90000};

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
  // How long the end may go without progress before the process ends anyway, non-zero, saying
  // what was not saved. Unset, nothing watches the end (tests that run the loop themselves and
  // go on); the program sets kEndStall.
  std::optional<std::chrono::milliseconds> end_stall;
  std::chrono::milliseconds end_ceiling = kEndCeiling;
  std::mutex end_mutex;
  std::condition_variable end_released;
  std::chrono::steady_clock::time_point end_began;
  std::shared_ptr<struct EndWatch> end_watch;
  // Work that must not be cut half way (a replacement's renames), which the end waits for: what
  // each does now, and a count of the changes, which the watch takes for progress.
  std::map<std::uint64_t, std::string> end_holds;
  std::uint64_t next_end_hold = 1;
  std::uint64_t end_hold_changes = 0;
  // The step the end is at (EndStep), for the watch and for the line that says what was not saved.
  std::atomic<int> end_step{0};

  AppCore();
  ~AppCore();

  // Backends call these on the main thread.
  void window_created(const AppHandle& app, const std::shared_ptr<Window>& window);
  void window_closing(const AppHandle& app, Window& window);
  void window_destroyed(const std::string& label);
  void run_exit_work(const AppHandle& app);
  // The first moment of the end, from any thread; later calls do nothing. Arms the end's watch
  // when end_stall is set.
  void begin_end(int code);
  // Starts the thread that cuts an end that has stopped making progress (at most once).
  void arm_end_watch(int code);
  // The one end of the process, on the main thread with the loop no longer running. The login
  // goes first: the windows' state is taken, the backend torn down (the web profile written),
  // then the exit work (the window state written), then the held work waited for, and the exit
  // with the code. Only the watch bounds it.
  [[noreturn]] void end(const AppHandle& app, int code);
};

enum EndStep : int { kEndNotBegun, kEndProfile, kEndExitWork, kEndHeldWork, kEndDone };

}  // namespace shell::detail
