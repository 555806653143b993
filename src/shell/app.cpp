#include "shell/app.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

#include <unistd.h>

#include "platform/disk_activity.h"
#include "platform/exit_signals.h"
#include "platform/fail_fast.h"
#include "platform/thread.h"
#include "shell/backend.h"
#include "shell/core.h"

namespace shell {

namespace detail {

// One worker thread, started on first use; tasks run one after another under the platform's
// fail-fast guard. At the end it takes no further task and the end does not wait for the running
// one: work on it that must not be cut holds the end off itself (AppHandle::hold_end).
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      tasks.clear();
    }
    wake.notify_all();
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (stopping) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  static std::shared_ptr<Worker> start() {
    auto worker = std::make_shared<Worker>();
    auto started = platform::spawn_detached_thread("worker", [worker] { worker->run(); });
    if (!started) platform::fail_fast("unable to create the worker thread: " + started.error().text);
    return worker;
  }
};

// The end's watch: a thread that ends the process once the end has stopped making progress, or
// has gone on past the ceiling. Disarmed only when the application goes without ending the
// process (tests).
struct EndWatch {
  std::mutex mutex;
  std::condition_variable wake;
  bool disarmed = false;
};

namespace {

constexpr auto kEndLook = std::chrono::milliseconds(100);

// What an end does that tells it is still going: a step ended, held work let go, bytes reached
// the disk. A thread inside a write to the disk counts as going on however long the call takes.
struct EndProgress {
  int step = 0;
  std::uint64_t hold_changes = 0;
  std::uint64_t written = 0;
  bool operator==(const EndProgress&) const = default;
};

std::string seconds_text(std::chrono::milliseconds d) {
  std::string text = std::to_string(d.count() / 1000);
  if (const auto tenths = d.count() % 1000 / 100; tenths != 0) text += "." + std::to_string(tenths);
  return text + " s";
}

// One write: the line is the only word of an end that was cut.
void say_end_cut(AppCore& core, std::string_view why, int step) {
  std::string line = core.context ? std::string(core.context->identifier()) : std::string("end");
  line += ": the end ";
  line += why;
  line += "; not saved:";
  const char* comma = " ";
  if (step <= kEndProfile) line += std::exchange(comma, ", ") + std::string("the web profile (the login)");
  if (step <= kEndExitWork) line += std::exchange(comma, ", ") + std::string("the window state");
  if (*comma == ' ') line += " nothing";
  {
    std::lock_guard lock(core.end_mutex);
    comma = "; unfinished: ";
    for (const auto& [id, what] : core.end_holds) line += std::exchange(comma, ", ") + what;
  }
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

AppCore::AppCore() = default;

AppCore::~AppCore() {
  std::shared_ptr<EndWatch> watch;
  {
    std::lock_guard lock(end_mutex);
    watch = end_watch;
  }
  if (!watch) return;
  {
    std::lock_guard lock(watch->mutex);
    watch->disarmed = true;
  }
  watch->wake.notify_all();
}

void AppCore::begin_end(int code) {
  bool watched = false;
  {
    std::lock_guard lock(end_mutex);
    if (ending.exchange(true)) return;
    end_began = std::chrono::steady_clock::now();
    watched = end_stall.has_value();
  }
  if (watched) arm_end_watch(code);
}

void AppCore::arm_end_watch(int code) {
  std::chrono::steady_clock::time_point began;
  std::chrono::milliseconds stall{}, ceiling{};
  auto watch = std::make_shared<EndWatch>();
  {
    std::lock_guard lock(end_mutex);
    if (end_watch) return;
    began = end_began;
    stall = end_stall.value_or(kEndStall);
    ceiling = end_ceiling;
    end_watch = watch;
  }
  // A cut end says so with a status of its own when its code would say all went well.
  const int cut_code = code != 0 ? code : 1;
  // The core outlives the watch: the end never returns, and tests disarm it before the core goes.
  auto sample = [this] {
    EndProgress p;
    p.step = end_step.load();
    {
      std::lock_guard lock(end_mutex);
      p.hold_changes = end_hold_changes;
    }
    const auto disk = platform::disk_activity();
    p.written = disk.written;
    return std::pair{p, disk.in_disk_call};
  };
  // Without the thread the end is bounded only by its own waits.
  (void)platform::spawn_detached_thread("end-watch", [this, watch, began, stall, ceiling, cut_code, sample] {
    auto last = sample().first;
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(watch->mutex);
        if (watch->wake.wait_for(lock, kEndLook, [&] { return watch->disarmed; })) return;
      }
      const auto now = std::chrono::steady_clock::now();
      auto [seen, in_call] = sample();
      if (!(seen == last) || in_call) moved = now;
      last = seen;
      std::string why;
      if (now - began >= ceiling) {
        why = "went on past " + seconds_text(ceiling);
      } else if (now - moved >= stall) {
        why = "made no progress for " + seconds_text(stall);
      } else {
        continue;
      }
      say_end_cut(*this, why, seen.step);
      std::_Exit(cut_code);
    }
  });
}

void AppCore::end(const AppHandle& app, int code) {
  {
    std::lock_guard lock(end_mutex);
    if (!end_stall) end_stall = kEndStall;
  }
  begin_end(code);
  arm_end_watch(code);
  // The windows' state as they stand: the backend's end takes them.
  std::vector<std::shared_ptr<Window>> open;
  {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, window] : windows) open.push_back(window);
  }
  for (const auto& window : open) {
    window_closing(app, *window);
    window_destroyed(window->label());
  }
  open.clear();
  {
    std::lock_guard lock(worker_mutex);
    if (worker) worker->stop();
  }
  // The login before the window's geometry: on a slow disk what comes first is what is kept.
  end_step = kEndProfile;
  backend->shutdown();
  end_step = kEndExitWork;
  run_exit_work(app);
  end_step = kEndHeldWork;
  {
    std::unique_lock lock(end_mutex);
    end_released.wait(lock, [&] { return end_holds.empty(); });
  }
  end_step = kEndDone;
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing unwinds past here: a task still on the worker is left behind, and the objects it may
  // hold stay as they are.
  std::_Exit(code);
}

void AppCore::window_created(const AppHandle& app, const std::shared_ptr<Window>& window) {
  {
    std::lock_guard lock(windows_mutex);
    windows[window->label()] = window;
  }
  for (std::size_t i = 0; i < started_plugins; ++i) plugins[i]->window_created(app, *window);
}

void AppCore::window_closing(const AppHandle& app, Window& window) {
  for (std::size_t i = 0; i < started_plugins; ++i) plugins[i]->window_closing(app, window);
}

void AppCore::window_destroyed(const std::string& label) {
  std::shared_ptr<Window> dropped;
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  if (it != windows.end()) {
    dropped = std::move(it->second);
    windows.erase(it);
  }
}

void AppCore::run_exit_work(const AppHandle& app) {
  std::call_once(exit_once, [&] {
    for (std::size_t i = 0; i < started_plugins; ++i) plugins[i]->exit(app);
  });
}

}  // namespace detail

std::shared_ptr<Window> AppHandle::find_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

platform::Expected<std::shared_ptr<Window>> AppHandle::create_window(WindowConfig config) const {
  return core_->backend->create_window(*this, std::move(config));
}

void* AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

void* AppHandle::state_or_fail(std::type_index type) const {
  void* state = find_state(type);
  if (!state) platform::fail_fast(std::string("state not managed: ") + type.name());
  return state;
}

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

ListenerId AppHandle::listen_event(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  ListenerId id = core_->next_listener++;
  core_->listeners.push_back({id, std::move(event), std::move(listener)});
  return id;
}

void AppHandle::unlisten_event(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  std::erase_if(core_->listeners, [id](const detail::Listener& l) { return l.id == id; });
}

void AppHandle::emit_event(std::string_view event, std::string payload) const {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(core_->listeners_mutex);
    for (const auto& l : core_->listeners)
      if (l.event == event) targets.push_back(l.fn);
  }
  Event e{std::string(event), std::move(payload)};
  for (auto& fn : targets) fn(e);
}

void AppHandle::request_exit(int code) const {
  core_->begin_end(code);
  if (core_->backend->post([core = core_, code] { core->backend->quit(code); })) return;
  // The loop takes no more work. Once it has ended, the end under way decides the status; before
  // it runs (during the build) the end comes now.
  if (!core_->loop_ended && on_main_thread()) exit_now(code);
}

void AppHandle::exit_now(int code) const {
  if (on_main_thread()) core_->end(*this, code);
  core_->begin_end(code);
  if (!core_->loop_ended) (void)core_->backend->post([core = core_, code] { core->backend->quit(code); });
  // The main thread ends the process, its watch the end that stops; should neither come, this
  // thread does at the ceiling.
  std::this_thread::sleep_for(core_->end_ceiling);
  std::fflush(stderr);
  std::_Exit(code);
}

bool AppHandle::exit_begun() const { return core_->ending.load(); }

std::optional<EndHold> AppHandle::hold_end(std::string what) const {
  std::lock_guard lock(core_->end_mutex);
  if (core_->ending) return std::nullopt;
  const auto id = core_->next_end_hold++;
  core_->end_holds.emplace(id, std::move(what));
  ++core_->end_hold_changes;
  return EndHold(core_, id);
}

void EndHold::now(std::string what) {
  if (!core_) return;
  std::lock_guard lock(core_->end_mutex);
  core_->end_holds[id_] = std::move(what);
  ++core_->end_hold_changes;
}

EndHold::~EndHold() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->end_mutex);
    core_->end_holds.erase(id_);
    ++core_->end_hold_changes;
  }
  core_->end_released.notify_all();
}

void AppHandle::spawn_task(std::function<void()> task) const {
  std::shared_ptr<detail::Worker> worker;
  {
    std::lock_guard lock(core_->worker_mutex);
    if (!core_->worker) core_->worker = detail::Worker::start();
    worker = core_->worker;
  }
  worker->push(std::move(task));
}

bool AppHandle::run_on_main_thread(std::function<void()> fn) const { return core_->backend->post(std::move(fn)); }

bool AppHandle::on_main_thread() const { return core_->backend->on_main_thread(); }

std::shared_ptr<void> AppHandle::watch_fd(int fd, std::function<void()> on_readable) const {
  return core_->backend->watch_fd(fd, std::move(on_readable));
}

const AppContext& AppHandle::context() const { return *core_->context; }

Backend& AppHandle::backend() const { return *core_->backend; }

struct AppBuilder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::register_plugin(std::unique_ptr<Plugin> plugin) {
  std::erase_if(parts_->plugins, [&](const std::unique_ptr<Plugin>& p) { return p->name() == plugin->name(); });
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

void AppBuilder::put_state(std::type_index type, std::shared_ptr<void> value) {
  parts_->states.emplace(type, std::move(value));
}

AppBuilder& AppBuilder::set_setup_hook(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts_->plugins) names.emplace_back(p->name());
  return names;
}

platform::Expected<AppHandle> AppBuilder::build(std::unique_ptr<AppContext> context, std::unique_ptr<Backend> backend) {
  auto core = std::make_shared<detail::AppCore>();
  core->context = std::move(context);
  core->backend = std::move(backend);
  core->plugins = std::move(parts_->plugins);
  core->states = std::move(parts_->states);
  core->setup = std::move(parts_->setup);
  AppHandle app(core);
  if (auto ok = core->backend->init(app); !ok) return platform::unexpected(ok.error());
  for (auto& plugin : core->plugins) {
    if (auto ok = plugin->start(app); !ok)
      return platform::fail("plug-in " + std::string(plugin->name()) + ": " + ok.error().text);
    ++core->started_plugins;
  }
  return app;
}

int run_app(AppHandle app) {
  const int code = run_loop(app);
  app.core_for_run()->run_exit_work(app);
  return code;
}

int run_loop(AppHandle app) {
  auto& core = *app.core_for_run();
  // An exit signal ends the program the way a close does; from now on what the window and the
  // web profile hold is worth the orderly end, and later signals wait for it.
  platform::on_exit_signal([weak = std::weak_ptr(app.core_for_run())] {
    if (auto c = weak.lock()) AppHandle(c).request_exit(0);
  });
  int code = core.backend->run_loop([app]() mutable {
    auto& c = *app.core_for_run();
    if (!c.setup) return;
    auto hook = std::move(c.setup);
    if (auto ok = hook(app); !ok) platform::fail_fast("Failed to setup app: " + ok.error().text);
  });
  core.loop_ended = true;
  core.begin_end(code);
  return code;
}

}  // namespace shell
