// A check of the Qt WebEngine backend on a real display, run by hand:
//
//   QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a -s "-screen 0 1600x1000x24" build/default/tests/shell/shell_qt_smoke [--hold]
//
// One window loads a test page from the asset origin; the page reports what it sees by opening
// "https://report.test/<text>" windows, which reach the new-window handler. The program prints one
// line per check and exits with 0 when every check holds. It ends on the update page of dist/;
// with --hold the window stays open there (for a screenshot) until it is closed, which ends the
// loop with 0.
//
// Put a stand-in xdg-open first on PATH to see that the engine hands nothing to the system.
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/processes.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "platform/url/percent.h"
#include "shell/testing/fake_backend.h"

namespace {

// Copies the text as bytes, without a terminator, to serve as an asset.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Reads the whole file in binary mode. A file that cannot be opened gives nullopt, and main then
// skips it or serves its own bytes.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The empty braces give the default end-of-stream iterator, so the vector takes everything up to
  // end of file.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kTopPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title>
<script>
  function report(msg) { window.open('https://report.test/' + encodeURIComponent(msg)); }
  report('order=' + (window.__order || []).join(','));
  report('main_only_in_top=' + (window.__mainOnly === true));
  window.addEventListener('message', e => report(e.data));
</script></head>
<body style="margin:0;background:#0b0b0c;color:#d9d4cc;font:20px sans-serif">
<h1 id="t">Łódź</h1>
<a id="blank" href="https://example.com/blank" target="_blank">blank</a>
<a id="top" href="https://example.com/top">top</a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<a id="scheme" href="quorvanta-launcher://zaloguj?kod=1">scheme</a>
<iframe id="f" src="frame.html"></iframe>
<script>
  report('utf8=' + (document.getElementById('t').textContent.charCodeAt(0) === 0x141));
  var x = new XMLHttpRequest(); x.open('GET', 'wilk.png');
  x.onload = () => report('xhr_png=' + x.status + ' ' + x.getResponseHeader('content-type'));
  x.onerror = () => report('xhr_png=error'); x.send();
  var y = new XMLHttpRequest(); y.open('POST', 'ipc://localhost/core:app%7Cversion');
  y.onload = () => report('xhr_ipc=' + y.status); y.onerror = () => report('xhr_ipc=error'); y.send('{}');
  function clickIt(id) { document.getElementById(id).click(); }
</script></body></html>)";

// Runs in the top page's iframe. It posts its findings to the parent, which turns them into
// reports. It then clicks a mailto link and, after 100 ms, moves itself to frame2.html; neither
// may reach the navigation handler.
constexpr std::string_view kFramePage = R"(<!doctype html><meta charset="utf-8">
<a id="m" href="mailto:frame@example.com">m</a>
<script>
  parent.postMessage('frame=main_only:' + (window.__mainOnly === true) + ' all:' + (window.__all === true) +
                     ' order:' + (window.__order || []).join(','), '*');
  document.getElementById('m').click();
  setTimeout(() => { location.href = 'frame2.html'; }, 100);
</script>)";

// The frame's second document, showing whether the all-frames script runs again after the frame
// navigates.
constexpr std::string_view kFrame2Page = R"(<!doctype html><script>
  parent.postMessage('frame2=all:' + (window.__all === true), '*');
</script>)";

// Everything the handlers saw, from the main thread and the worker.
struct Seen {
  // Guards every list, since the worker task and the main-thread handlers both add and read.
  std::mutex mutex;
  std::vector<std::string> navigations, new_windows, loads, reports, notes;
  // Prints each item as it arrives, so a run that times out still shows what was seen.
  void add(std::vector<std::string>& list, std::string item) {
    std::lock_guard lock(mutex);
    std::printf("  seen: %s\n", item.c_str());
    list.push_back(std::move(item));
  }
  bool has(const std::vector<std::string>& list, const std::string& item) {
    std::lock_guard lock(mutex);
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  // For items of which only a part is known, such as reports whose value varies.
  bool any_containing(const std::vector<std::string>& list, const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& s : list)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string decode_report(std::string_view path) {
  // "/<percent-encoded text>"
  return platform::percent_decode_utf8(path.substr(1));
}

// Shows the plug-in hooks the backend calls, and what a held handle says once its window is gone.
class WatchingPlugin : public shell::Plugin {
 public:
  std::string_view name() const override { return "watching"; }
  platform::Expected<void> start(const shell::AppHandle&) override { return {}; }
  // Prints visibility at creation, which comes before the window is shown.
  void window_created(const shell::AppHandle&, shell::Window& w) override {
    std::printf("  plug-in: created %s, visible before show: %d\n", w.label().c_str(), w.window_state().visible);
  }
  void window_closing(const shell::AppHandle& app, shell::Window& w) override {
    std::printf("  plug-in: closing %s\n", w.label().c_str());
    // Keeps a handle to the closing window so exit() can check that it no longer works.
    held_ = app.find_window(w.label());
  }
  // Nothing is checked when no window closed before exit. Otherwise the check passes only if the
  // label finds no window and both calls on the held handle fail.
  void exit(const shell::AppHandle& app) override {
    if (!held_) return;
    auto eval = held_->evaluate_script("1");
    auto url = held_->get_webview_url();
    std::printf("%s a closed window is gone and its handle fails (%s)\n",
                !app.find_window("main") && !eval && !url ? "ok  " : "FAIL", eval ? "" : eval.error().text.c_str());
  }

 private:
  std::shared_ptr<shell::Window> held_;
};

// Failed checks; the ALL OK line and exit code 0 need this to stay zero.
int g_failures = 0;
// Prints one ok or FAIL line per check and never stops the run.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_command_line_args(argc, argv);
  // Line buffering puts each printed line out at once, even into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Only the first argument is looked at.
  bool hold = argc > 1 && std::string_view(argv[1]) == "--hold";

  auto context = std::make_unique<shell::testing::FakeContext>();
  context->id = "com.quorvanta.shell-smoke";
  context->assets["/index.html"] = bytes_of(kTopPage);
  context->assets["/frame.html"] = bytes_of(kFramePage);
  context->assets["/frame2.html"] = bytes_of(kFrame2Page);
  // The update page and logo from dist/ are served when the files exist; a missing file is simply
  // not added.
  for (const char* name : {"aktualizacja.html", "wilk.png"})
    if (auto file = read_file(std::string(QV_SOURCE_DIR) + "/dist/" + name)) context->assets["/" + std::string(name)] = *file;
  // Without the dist/ logo, a short fixed byte sequence is served under the same key, so the
  // request from the page still finds a file.
  if (!context->assets.count("/wilk.png"))
    context->assets["/wilk.png"] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  shell::Image icon;
  icon.width = icon.height = 16;
  // 16×16 pixels at four RGBA bytes each, all the same colour.
  for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), {200, 169, 106, 255});
  context->icon = icon;

  // Shared by every handler and the worker task, so it lives as long as any of them holds it.
  auto seen = std::make_shared<Seen>();

  // Runs the checks once every report is in, then goes to the update page.
  auto finish = [seen](shell::AppHandle app) {
    // Runs once, on the main thread, after maybe_finish sees everything awaited. Every check runs
    // even after a failure, and the last step navigates to the update page.
    check(seen->has(seen->reports, "order=A,B"), "init scripts run in the order added, in the main world");
    check(seen->has(seen->reports, "main_only_in_top=true"), "a main-frame-only script runs in the top document");
    // A frame gets only the all-frames script, so its order list holds just B.
    check(seen->has(seen->reports, "frame=main_only:false all:true order:B"),
          "a frame gets the all-frames script only");
    check(seen->has(seen->reports, "frame2=all:true"), "a frame's next document gets the all-frames script");
    check(seen->has(seen->reports, "utf8=true"), "pages are read as UTF-8");
    check(seen->has(seen->reports, "xhr_png=200 image/png"), "the logo is served as image/png");
    // onerror must fire, which means the bridge request gets no response at all.
    check(seen->has(seen->reports, "xhr_ipc=error"), "the page bridge refuses a command call");
    check(seen->has(seen->reports, "from_worker"), "evaluate_script from the worker thread runs in the page");
    check(seen->has(seen->reports, "early_main") && seen->has(seen->reports, "early_worker"),
          "scripts sent before the first page has loaded run in it");
    check(seen->has(seen->new_windows, "https://example.com/blank"), "a target=_blank link reaches the new-window handler");
    check(seen->has(seen->new_windows, "https://example.com/opened"), "window.open reaches the new-window handler");
    check(seen->has(seen->navigations, "app://localhost/index.html"), "the start page passes the navigation handler");
    check(seen->has(seen->navigations, "https://example.com/top"), "a top-level link passes the navigation handler");
    check(seen->has(seen->navigations, "mailto:someone@example.com"), "a mail link in the top document reaches the handler");
    check(seen->has(seen->navigations, "quorvanta-launcher://zaloguj?kod=1"),
          "a link of an unknown scheme in the top document reaches the handler");
    // Also keeps frame.html and frame2.html loads out of the navigation list.
    check(!seen->any_containing(seen->navigations, "frame"), "frame navigations do not reach the navigation handler");
    check(seen->has(seen->loads, "started app://localhost/index.html"), "load started with the address");
    // The example.com, mailto and custom-scheme links were refused by the handler, so none may
    // appear among load events.
    check(!seen->any_containing(seen->loads, "example.com") && !seen->any_containing(seen->loads, "mailto:") &&
              !seen->any_containing(seen->loads, "quorvanta-launcher:"),
          "a refused navigation gives no load event");
    check(seen->has(seen->loads, "finished app://localhost/index.html"), "load finished with the address");
    check(seen->has(seen->notes, "main url app://localhost/index.html"), "get_webview_url on the main thread");
    check(seen->has(seen->notes, "worker url app://localhost/index.html"), "get_webview_url from the worker thread");
    check(seen->has(seen->notes, "fd readable on the main thread"), "watch_fd calls back on the main thread");
    auto w = app.find_window("main");
    auto state = w->window_state();
    std::printf("  state: %ux%u at %d,%d visible=%d decorated=%d maximized=%d\n", state.width, state.height,
                state.x, state.y, state.visible, state.decorated, state.maximized);
    // Matches the inner size set in the setup hook.
    check(state.width == 1280 && state.height == 800 && state.visible, "inner size 1280x800, shown");
    shell::WindowState want = state;
    want.width = 1000;
    want.height = 700;
    want.x = 50;
    want.y = 40;
    want.decorated = false;
    // The mask picks which fields of want are applied. Visibility is not in it, so the window must
    // stay shown.
    w->apply_window_state(want, shell::kStateSize | shell::kStatePosition | shell::kStateDecorations);
    auto got = w->window_state();
    check(got.width == 1000 && got.height == 700 && got.x == 50 && got.y == 40 && !got.decorated && got.visible,
          "an applied window state reads back");
    // An x of 100000 is taken as lying off every screen, so x must stay at the previous 50.
    want.x = 100000;
    w->apply_window_state(want, shell::kStatePosition);
    check(w->window_state().x == 50, "a position on no screen is not applied");
    // Puts back every field of the state read at the start.
    w->apply_window_state(state, shell::kStateAll);
    // Last: the asset host with the ".html" fallback.
    auto url = platform::parse_url("app://app.localhost/aktualizacja");
    (void)w->navigate(*url);
  };

  // Report parts that must all arrive before the checks run. Those ending in '=' match any value,
  // so the checks, not this wait, judge them.
  auto expected_reports = std::vector<std::string>{"order=A,B", "main_only_in_top=true", "frame=", "frame2=",
                                                   "utf8=", "xhr_png=", "xhr_ipc=", "from_worker",
                                                   "early_main", "early_worker"};
  // True once every awaited report, the pipe note and both new-window addresses are in.
  auto all_in = [seen, expected_reports] {
    for (const auto& r : expected_reports)
      if (!seen->any_containing(seen->reports, r)) return false;
    return seen->has(seen->notes, "fd readable on the main thread") &&
           seen->has(seen->new_windows, "https://example.com/blank") &&
           seen->has(seen->new_windows, "https://example.com/opened");
  };
  // Keeps finish from being scheduled twice, because reports, pipe reads and later events all call
  // maybe_finish.
  auto finished = std::make_shared<bool>(false);
  auto fds = std::make_shared<std::array<int, 2>>();
  // The worker writes one byte into this pipe, and watch_fd on the read end must call back on the
  // main thread. If the pipe cannot be made, the program ends with 1.
  if (::pipe(fds->data()) != 0) return 1;
  // Keeps what watch_fd returns, for the life of the program, in a slot the setup hook fills.
  auto watch = std::make_shared<std::shared_ptr<void>>();
  // Makes the clicks and the worker task happen only on the first finished load of the start page.
  auto acted = std::make_shared<bool>(false);
  // Main thread.
  auto maybe_finish = [=](const shell::AppHandle& app) {
    // Returns early once finish has been scheduled, or while anything awaited is still missing.
    if (*finished || !all_in()) return;
    *finished = true;
    app.run_on_main_thread([=] { finish(app); });
  };

  shell::AppBuilder builder;
  builder.register_plugin(std::make_unique<WatchingPlugin>());
  builder.set_setup_hook([=](shell::AppHandle& app) -> platform::Expected<void> {
    shell::WindowConfig config;
    config.label = "main";
    config.start_page = "index.html";
    config.title = "Shell smoke";
    config.inner_size = {1280, 800};
    config.min_inner_size = shell::LogicalSize{900, 600};
    config.center = true;
    config.background_color = shell::Color{11, 11, 12, 255};
    // A runs only in the top document and B in every frame. Both push onto __order, so the top
    // page should report A then B.
    config.init_scripts = {
        {"window.__mainOnly = true; (window.__order = window.__order || []).push('A');",
         shell::ScriptFrames::MainFrameOnly},
        {"window.__all = true; (window.__order = window.__order || []).push('B');", shell::ScriptFrames::AllFrames},
    };
    // Allows only app, about and data addresses. Every other one, such as the clicked example.com,
    // mailto and custom-scheme links, is refused but still recorded.
    config.on_navigation = [seen](const platform::Url& url) {
      seen->add(seen->navigations, url.href());
      return url.scheme() == "app" || url.scheme() == "about" || url.scheme() == "data";
    };
    // Every window request is recorded and then denied. report.test ones carry a report in their
    // path; the rest are noted by address.
    config.on_new_window = [=, app = app](const platform::Url& url, const shell::NewWindowFeatures&) {
      if (platform::url_host(url) == "report.test") {
        seen->add(seen->reports, decode_report(url.path()));
      } else {
        seen->add(seen->new_windows, url.href());
      }
      maybe_finish(app);
      return shell::NewWindowResponse::Deny;
    };
    config.on_page_load = [=, app = app](shell::Window& w, const shell::PageLoadPayload& load) {
      bool started = load.event == shell::PageLoadEvent::Started;
      seen->add(seen->loads, std::string(started ? "started " : "finished ") + load.url);
      // Started events are only recorded; everything below acts on finished ones.
      if (started) return;
      // acted keeps a later finish of the start page from clicking the links again.
      if (load.url == "app://localhost/index.html" && !*acted) {
        *acted = true;
        auto url = w.get_webview_url();
        seen->add(seen->notes, "main url " + (url ? *url : "error " + url.error().text));
        // The page acts as a user would; the worker talks to the window as the update task does.
        for (const char* id : {"blank", "top", "mail", "scheme"})
          (void)w.evaluate_script(std::string("clickIt('") + id + "')");
        (void)w.evaluate_script("window.open('https://example.com/opened')");
        // The worker writes the pipe byte, then finds the window by label away from the main
        // thread, reads its address and runs a script there.
        app.spawn_task([=] {
          if (::write((*fds)[1], "x", 1) != 1) seen->add(seen->notes, "pipe write failed");
          auto window = app.find_window("main");
          auto url = window->get_webview_url();
          seen->add(seen->notes, "worker url " + (url ? *url : "error " + url.error().text));
          (void)window->evaluate_script("report('from_worker')");
        });
      } else if (load.url == "app://app.localhost/aktualizacja") {
        // Reached only after finish has navigated to the update page, the last step. With --hold,
        // the loop keeps running until the window is closed.
        check(true, "the asset host serves the update page through the .html fallback");
        std::printf("%s\n", g_failures == 0 ? "ALL OK" : "FAILURES");
        // Exit code 0 only when no check failed.
        if (!hold) app.request_exit(g_failures == 0 ? 0 : 1);
      }
    };
    *watch = app.watch_fd((*fds)[0], [=, app = app] {
      char byte;
      // Reading the byte drains the pipe. The note is added only when the callback runs on the
      // main thread.
      if (::read((*fds)[0], &byte, 1) == 1 && app.on_main_thread()) seen->add(seen->notes, "fd readable on the main thread");
      maybe_finish(app);
    });
    // Created after the watch is set up, so the worker's byte cannot arrive before anything
    // watches for it.
    auto window = app.create_window(std::move(config));
    if (!window) return platform::unexpected(window.error());
    // Checked straight after creation, before any page has loaded.
    check(app.find_window("main") != nullptr, "find_window finds the new window");
    // Sent before the start page exists, as the update task may: both must reach it.
    (void)(*window)->evaluate_script("report('early_main')");
    // A second early script, sent from the worker, racing the first page load.
    app.spawn_task([app] { (void)app.find_window("main")->evaluate_script("report('early_worker')"); });
    // Nothing may hang the check.
    if (!hold) std::thread([app] {
      // If the checks never complete, the loop ends with 2 after 60 seconds; this bound is skipped
      // with --hold.
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::printf("FAIL timed out\n");
      app.request_exit(2);
    }).detach();
    return {};
  });

  // Builds on the default backend with the assets, icon and plug-in set up above.
  auto app = builder.build(std::move(context), shell::make_default_backend());
  if (!app) {
    std::printf("FAIL build: %s\n", app.error().text.c_str());
    return 1;
  }
  // Blocks until request_exit is called or the held window is closed.
  int code = shell::run_app(*app);
  std::printf("loop ended with %d\n", code);
  std::fflush(stdout);
  // _Exit skips static destructors and atexit handlers, so stdout is flushed explicitly first.
  std::_Exit(code);
}
