#pragma once
// A backend without windows on screen, for unit tests of the program's code: windows record what
// is asked of them, and the test drives navigations, page loads and the loop by hand.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/context.h"

namespace shell::testing {

class FakeBackend;

class FakeWindow : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  explicit FakeWindow(WindowConfig config) : config_(std::move(config)) {
    state.width = static_cast<std::uint32_t>(config_.inner_size.width);
    state.height = static_cast<std::uint32_t>(config_.inner_size.height);
  }

  const std::string& label() const override { return config_.label; }
  platform::Expected<void> unminimize() override { return record("unminimize"); }
  platform::Expected<void> show() override { return record("show"); }
  platform::Expected<void> set_focus() override { return record("focus"); }
  platform::Expected<void> evaluate_script(std::string script) override;
  platform::Expected<void> navigate(const platform::Url& url) override;
  platform::Expected<std::string> get_webview_url() override;
  WindowState window_state() const override;
  LogicalSize minimum_size() const override { return config_.min_inner_size.value_or(LogicalSize{}); }
  void apply_window_state(const WindowState& state, std::uint32_t flags) override;

  // What the window was created with.
  const WindowConfig& config() const { return config_; }

  // Everything asked of the window, in order: "unminimize", "show", "focus", "eval:<js>",
  // "navigate:<href>", "url".
  std::vector<std::string> calls() const;
  std::vector<std::string> scripts() const;
  std::vector<std::string> navigations() const;
  void clear_calls();

  // The web view's current address and whether operations fail.
  void set_current_url(std::string url);
  void set_url_fails(bool fails);
  void set_operations_fail(bool fails);

  // With a backend that plays loads: what ran in a document, after it and in order, as
  // (the document's address, the script).
  std::vector<std::pair<std::string, std::string>> scripts_run() const;

  // Drive the handlers as the web view would, one call at a time.
  bool simulate_navigation(const std::string& url);
  void simulate_page_load(PageLoadEvent event, const std::string& url);
  std::optional<NewWindowResponse> simulate_new_window(const std::string& url);

  WindowState state;  // starts at the size it was created with, at 0, 0
  std::uint32_t applied_flags = 0;
  bool state_applied = false;

 private:
  friend class FakeBackend;
  platform::Expected<void> record(std::string call);
  // The loads a playing backend runs on its queue, as the web view does: a navigation is asked
  // of the handler; allowed, its start is announced (a decision: what the handler asks of the
  // window meanwhile waits for it), a redirect is asked in turn, and the load ends in a later
  // turn unless a newer one has begun.
  void load(std::string url, bool redirect);
  void announce(PageLoadEvent event, const std::string& url);
  void finish(unsigned load);
  void run_in_document(std::string script);
  bool post(std::function<void()> fn);

  WindowConfig config_;
  FakeBackend* player_ = nullptr;  // set when the backend plays loads; main thread only below
  unsigned loads_ = 0;
  bool deciding_ = false;
  bool document_ = false;
  std::vector<std::string> waiting_scripts_;
  std::vector<std::pair<std::string, std::string>> scripts_run_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string current_url_;
  bool url_fails_ = false;
  bool fail_ = false;
};

class FakeBackend : public Backend {
 public:
  platform::Expected<void> init(const AppHandle& app) override;
  platform::Expected<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowConfig config) override;
  int run_loop(std::function<void()> on_started) override;
  bool post(std::function<void()> fn) override;
  void quit(int code) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::shared_ptr<void> watch_fd(int fd, std::function<void()> on_readable) override;
  std::vector<ScreenArea> screens() const override { return screen_areas; }
  void shutdown() override;

  // Settings a test may change before the build.
  // Windows load their start page (at the asset origin) and what navigate() asks through their
  // handlers on the loop, as a web view would, and run scripts in the loaded document; the
  // addresses in redirects are sent on to the address given.
  bool plays_loads = false;
  std::map<std::string, std::string> redirects;
  bool fail_init = false;
  bool fail_create_window = false;
  bool loop_takes_work = true;
  // Runs inside shutdown(), as the web engine's own end would.
  std::function<void()> on_shutdown;
  // One 1920 x 1080 screen unless a test sets others.
  std::vector<ScreenArea> screen_areas{ScreenArea{0, 0, 1920, 1080, true}};

  // What happened.
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::optional<int> quit_code;
  bool shut_down = false;

  // Runs what was posted to the main thread, in order (the loop is not running in unit tests).
  std::size_t run_posted();
  std::size_t posted_count() const;
  // Calls every watched fd's callback once.
  void poll_watches();

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::map<int, std::weak_ptr<std::function<void()>>> watches_;
  int running_ = 0;
};

// A context with settings a test can fill in.
class FakeContext : public AppContext {
 public:
  std::string id = "com.example.test";
  std::string product = "Test";
  nlohmann::json plugins = nlohmann::json::object();
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> assets;
  std::optional<Image> icon;

  std::string_view identifier() const override { return id; }
  std::string_view product_name() const override { return product; }
  const nlohmann::json* plugin_config(std::string_view plugin) const override;
  std::optional<std::vector<std::uint8_t>> asset(std::string_view key) const override;
  const std::optional<Image>& default_window_icon() const override { return icon; }
  bool command_allowed(std::string_view, const CommandCaller&) const override { return false; }
};

// A built application on a fake backend, owned by the application. When the build fails, app is
// empty and backend null.
// Handlers and listeners hold copies of the handle, as in the program; the destructor breaks
// those cycles so that a test leaks nothing.
struct FakeApp {
  AppHandle app;
  FakeBackend* backend = nullptr;

  FakeApp() = default;
  FakeApp(AppHandle a, FakeBackend* b) : app(std::move(a)), backend(b) {}
  FakeApp(FakeApp&& other) noexcept { *this = std::move(other); }
  FakeApp& operator=(FakeApp&& other) noexcept;
  ~FakeApp() { release(); }

 private:
  void release();
};
FakeApp build_fake_app(AppBuilder builder = AppBuilder(), std::unique_ptr<AppContext> context = nullptr,
                       std::unique_ptr<FakeBackend> backend = nullptr);

}  // namespace shell::testing
