#pragma once
// The application: plug-ins, managed state, events, windows, the event loop and a worker thread.
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/expected.h"
#include "shell/context.h"
#include "shell/window.h"

namespace shell {

class AppHandle;
class Backend;
class Plugin;

namespace detail {
struct AppCore;
}

using ListenerId = std::uint64_t;

// Holds the end of the process off while it lives: the end waits for it, bounded only by the
// end's own watch. For work that must not be cut half way (the renames of a replacement).
class EndHold {
 public:
  EndHold(std::shared_ptr<detail::AppCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  EndHold(EndHold&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
  EndHold& operator=(EndHold&&) = delete;
  ~EndHold();
  // What the held work does now, for the line of an end that is cut while it waits for it.
  void now(std::string what);

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::uint64_t id_;
};

struct Event {
  std::string name;
  std::string payload;  // JSON text
};

using EventListener = std::function<void(const Event&)>;

// A copyable handle to the running application, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Any thread.
  std::shared_ptr<Window> find_window(std::string_view label) const;
  // Main thread. The window exists and find_window finds it when this returns successfully.
  platform::Expected<std::shared_ptr<Window>> create_window(WindowConfig config) const;

  // Managed state, one value per type, any thread.
  template <class T>
  T& get_state() const {
    return *static_cast<T*>(state_or_fail(typeid(T)));
  }
  template <class T>
  T* try_get_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  template <class T>
  bool manage_state(T value) const {
    return put_state(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // For a state known by an interface type (the plug-ins' states).
  template <class T>
  bool manage_shared_state(std::shared_ptr<T> value) const {
    return put_state(typeid(T), std::move(value));
  }

  // Listeners run synchronously on the main thread, in registration order, when an event is emitted.
  ListenerId listen_event(std::string event, EventListener listener) const;
  void unlisten_event(ListenerId id) const;
  void emit_event(std::string_view event, std::string payload) const;

  // Ends the event loop with the code; from any thread, returns at once.
  void request_exit(int code) const;
  // Runs the shell's exit clean-up (plug-ins' exit work) and ends the process with the code now.
  [[noreturn]] void exit_now(int code) const;
  // True once the end of the process has begun (a close, an exit request, an exit signal); from
  // any thread. Work that would outlive the end, or start something after it, looks here first.
  bool exit_begun() const;
  // Holds the end off until the hold goes; nothing once the end has begun, in one step with the
  // test, so that work begun under a hold is never cut and none begins after the end.
  std::optional<EndHold> hold_end(std::string what) const;

  // Runs the task on the shell's worker thread; nothing waits for it.
  void spawn_task(std::function<void()> task) const;
  // Runs the function on the main thread's event loop; false when the loop no longer takes work.
  bool run_on_main_thread(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Main thread: calls on_readable on the main thread whenever fd can be read, until the
  // returned watch is destroyed.
  std::shared_ptr<void> watch_fd(int fd, std::function<void()> on_readable) const;

  const AppContext& context() const;
  Backend& backend() const;

  explicit operator bool() const { return static_cast<bool>(core_); }

  // For backends and the run loop.
  const std::shared_ptr<detail::AppCore>& core_for_run() const { return core_; }

 private:
  void* state_or_fail(std::type_index type) const;
  void* find_state(std::type_index type) const;
  bool put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<detail::AppCore> core_;
};

// A plug-in of the shell. Started during the build on the main thread, in registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual platform::Expected<void> start(const AppHandle& app) = 0;
  // Main thread, right after a window is created and before it is shown.
  virtual void window_created(const AppHandle&, Window&) {}
  // Main thread, when a window is about to close.
  virtual void window_closing(const AppHandle&, Window&) {}
  // Exit clean-up: once, on the main thread, when the application ends.
  virtual void exit(const AppHandle&) {}
};

using SetupHook = std::function<platform::Expected<void>(AppHandle&)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // One plug-in per name: a second registration under a name replaces the first and goes to the end.
  AppBuilder& register_plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  AppBuilder& manage_state(T value) {
    put_state(typeid(T), std::make_shared<T>(std::move(value)));
    return *this;
  }
  AppBuilder& set_setup_hook(SetupHook hook);

  std::vector<std::string> plugin_names() const;

  // Builds the application on the backend: the event loop, then the plug-ins in list order.
  platform::Expected<AppHandle> build(std::unique_ptr<AppContext> context, std::unique_ptr<Backend> backend);

 private:
  void put_state(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Runs the event loop of a built application on the calling (main) thread: the setup hook once
// when the loop starts (an error ends the process with "Failed to setup app: " and its text),
// then events until the loop ends. Returns the loop's exit code after the exit clean-up.
int run_app(AppHandle app);
// The same without the exit clean-up, for a process that ends with its end (which runs it).
int run_loop(AppHandle app);

// Builds with the default backend of this platform and runs; ends the process with the loop's
// exit code. A build failure ends the process with "<message>: <error>".
[[noreturn]] void build_and_run_app(AppBuilder builder, std::unique_ptr<AppContext> context,
                                    std::string_view failure_message);

}  // namespace shell
