#include "shell/testing/fake_backend.h"

#include <utility>

#include "shell/assets.h"
#include "shell/core.h"

namespace shell::testing {

platform::Expected<void> FakeWindow::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (fail_) return platform::fail("window operation failed");
  return {};
}

platform::Expected<void> FakeWindow::evaluate_script(std::string script) {
  auto recorded = record("eval:" + script);
  if (recorded && player_) {
    if (player_->on_main_thread() && !deciding_)
      run_in_document(std::move(script));
    else
      post([this, script = std::move(script)]() mutable { run_in_document(std::move(script)); });
  }
  return recorded;
}

platform::Expected<void> FakeWindow::navigate(const platform::Url& url) {
  auto recorded = record("navigate:" + url.href());
  // The web view starts a load in a later turn, never inside the call (nor inside a decision).
  if (recorded && player_) post([this, href = url.href()] { load(href, false); });
  return recorded;
}

std::vector<std::pair<std::string, std::string>> FakeWindow::scripts_run() const {
  std::lock_guard lock(mutex_);
  return scripts_run_;
}

bool FakeWindow::post(std::function<void()> fn) {
  return player_->post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn();
  });
}

void FakeWindow::run_in_document(std::string script) {
  if (deciding_) {
    post([this, script = std::move(script)]() mutable { run_in_document(std::move(script)); });
  } else if (document_) {
    std::lock_guard lock(mutex_);
    scripts_run_.emplace_back(current_url_, std::move(script));
  } else {
    // No document a script could reach until the first load has ended: it waits for it.
    waiting_scripts_.push_back(std::move(script));
  }
}

void FakeWindow::announce(PageLoadEvent event, const std::string& url) {
  if (!config_.on_page_load) return;
  deciding_ = event == PageLoadEvent::Started;
  config_.on_page_load(*this, PageLoadPayload{event, url});
  deciding_ = false;
}

void FakeWindow::load(std::string url, bool redirect) {
  auto parsed = platform::parse_url(url);
  const bool allowed = parsed && (!config_.on_navigation || config_.on_navigation(*parsed));
  const unsigned current = redirect ? loads_ : ++loads_;
  if (!allowed) {
    // A refused navigation gives no event; a refused redirect ends its load where it is.
    if (redirect) post([this, current] { finish(current); });
    return;
  }
  set_current_url(url);
  announce(PageLoadEvent::Started, url);
  if (auto next = player_->redirects.find(url); next != player_->redirects.end()) {
    post([this, current, to = next->second] {
      if (loads_ == current) load(to, true);
    });
    return;
  }
  post([this, current] { finish(current); });
}

void FakeWindow::finish(unsigned load) {
  if (load != loads_) return;  // a newer load took its place
  document_ = true;
  for (auto& script : std::exchange(waiting_scripts_, {})) run_in_document(std::move(script));
  std::string url;
  {
    std::lock_guard lock(mutex_);
    url = current_url_;
  }
  announce(PageLoadEvent::Finished, url);
}

platform::Expected<std::string> FakeWindow::get_webview_url() {
  std::lock_guard lock(mutex_);
  calls_.push_back("url");
  if (url_fails_) return platform::fail("no answer");
  return current_url_;
}

WindowState FakeWindow::window_state() const { return state; }

void FakeWindow::apply_window_state(const WindowState& s, std::uint32_t flags) {
  state = s;
  applied_flags = flags;
  state_applied = true;
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

static std::vector<std::string> with_prefix(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  return out;
}

std::vector<std::string> FakeWindow::scripts() const { return with_prefix(calls(), "eval:"); }
std::vector<std::string> FakeWindow::navigations() const { return with_prefix(calls(), "navigate:"); }

void FakeWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeWindow::set_current_url(std::string url) {
  std::lock_guard lock(mutex_);
  current_url_ = std::move(url);
}

void FakeWindow::set_url_fails(bool fails) {
  std::lock_guard lock(mutex_);
  url_fails_ = fails;
}

void FakeWindow::set_operations_fail(bool fails) {
  std::lock_guard lock(mutex_);
  fail_ = fails;
}

bool FakeWindow::simulate_navigation(const std::string& url) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return false;
  return config_.on_navigation ? config_.on_navigation(*parsed) : true;
}

void FakeWindow::simulate_page_load(PageLoadEvent event, const std::string& url) {
  if (event == PageLoadEvent::Started) set_current_url(url);
  if (config_.on_page_load) config_.on_page_load(*this, PageLoadPayload{event, url});
}

std::optional<NewWindowResponse> FakeWindow::simulate_new_window(const std::string& url) {
  auto parsed = platform::parse_url(url);
  if (!parsed || !config_.on_new_window) return std::nullopt;
  return config_.on_new_window(*parsed, NewWindowFeatures{});
}

platform::Expected<void> FakeBackend::init(const AppHandle& app) {
  (void)app;
  if (fail_init) return platform::fail("no event loop");
  return {};
}

platform::Expected<std::shared_ptr<Window>> FakeBackend::create_window(const AppHandle& app, WindowConfig config) {
  if (fail_create_window) return platform::fail("window could not be created");
  auto window = std::make_shared<FakeWindow>(std::move(config));
  windows.push_back(window);
  app.core_for_run()->window_created(app, window);
  if (plays_loads) {
    window->player_ = this;
    window->post([w = window.get()] { w->load(std::string(kAssetOrigin) + "/" + w->config_.start_page, false); });
  }
  return std::shared_ptr<Window>(window);
}

int FakeBackend::run_loop(std::function<void()> on_started) {
  ++running_;
  on_started();
  while (!quit_code) {
    if (run_posted() == 0) break;
  }
  --running_;
  return quit_code.value_or(0);
}

bool FakeBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!loop_takes_work) return false;
  posted_.push_back(std::move(fn));
  return true;
}

void FakeBackend::quit(int code) {
  if (!quit_code) quit_code = code;
}

void FakeBackend::shutdown() {
  {
    std::lock_guard lock(mutex_);
    loop_takes_work = false;
  }
  if (on_shutdown) on_shutdown();
  std::lock_guard lock(mutex_);
  shut_down = true;
}

std::shared_ptr<void> FakeBackend::watch_fd(int fd, std::function<void()> on_readable) {
  auto fn = std::make_shared<std::function<void()>>(std::move(on_readable));
  std::lock_guard lock(mutex_);
  watches_[fd] = fn;
  return fn;
}

std::size_t FakeBackend::run_posted() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return n;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++n;
  }
}

std::size_t FakeBackend::posted_count() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

void FakeBackend::poll_watches() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [fd, w] : watches_)
      if (auto fn = w.lock()) live.push_back(fn);
  }
  for (auto& fn : live) (*fn)();
}

const nlohmann::json* FakeContext::plugin_config(std::string_view plugin) const {
  auto it = plugins.find(std::string(plugin));
  return it == plugins.end() ? nullptr : &*it;
}

std::optional<std::vector<std::uint8_t>> FakeContext::asset(std::string_view key) const {
  auto it = assets.find(key);
  if (it == assets.end()) return std::nullopt;
  return it->second;
}

FakeApp& FakeApp::operator=(FakeApp&& other) noexcept {
  if (this != &other) {
    release();
    app = std::move(other.app);
    backend = other.backend;
    other.app = AppHandle();
    other.backend = nullptr;
  }
  return *this;
}

void FakeApp::release() {
  if (!app) return;
  auto& core = *app.core_for_run();
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::vector<detail::Listener> listeners;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(core.windows_mutex);
    windows.swap(core.windows);
  }
  {
    std::lock_guard lock(core.listeners_mutex);
    listeners.swap(core.listeners);
  }
  {
    std::lock_guard lock(core.state_mutex);
    states.swap(core.states);
  }
  if (backend) backend->windows.clear();
  app = AppHandle();
}

FakeApp build_fake_app(AppBuilder builder, std::unique_ptr<AppContext> context, std::unique_ptr<FakeBackend> backend) {
  if (!context) context = std::make_unique<FakeContext>();
  if (!backend) backend = std::make_unique<FakeBackend>();
  FakeBackend* raw = backend.get();
  auto app = builder.build(std::move(context), std::move(backend));
  if (!app) return {AppHandle(), nullptr};
  return {*app, raw};
}

}  // namespace shell::testing
