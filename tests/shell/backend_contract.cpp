/*
 * Runs every contract case in one application on the driver's backend and collects what each
 * case's window saw. The setup hook opens one window per case and wires its navigation, new-window
 * and page-load handlers to record into a state block they share. After each load event or report,
 * check pulls the driver's reports and asks the app to exit once every case has at least its
 * expected number of events and reports. When the loop ends, reports are read one last time and
 * the map is returned for the parameterised test to compare.
 */
#include "backend_contract.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/url/percent.h"

namespace contract {

std::map<std::string, Seen> run(Driver& driver) {
  struct Run {
    std::vector<Case> cases = contract::cases();
    std::map<std::string, Seen> seen;
    std::map<std::string, std::shared_ptr<shell::Window>> windows;
    bool ended = false;
  };
  // Handlers capture this by shared pointer, so the state stays alive while any registered handler
  // holds it.
  auto state = std::make_shared<Run>();
  // Main thread: ends the run once every case has seen as much as the contract says.
  auto check = [state, &driver](const shell::AppHandle& app) {
    bool done = true;
    for (const auto& c : state->cases) {
      // operator[] creates an entry for each case, even one that has seen nothing yet.
      auto& seen = state->seen[c.name];
      if (auto w = state->windows.find(c.name); w != state->windows.end()) driver.read_reports(*w->second, seen);
      // At least, not equal: extra events still end the run, and the test's exact comparison then
      // catches them.
      done = done && seen.events.size() >= c.expected.events.size() && seen.reports.size() >= c.expected.reports.size();
    }
    // ended keeps request_exit from being called more than once when later events arrive.
    if (done && !state->ended) {
      state->ended = true;
      app.request_exit(0);
    }
  };

  auto context = std::make_unique<shell::testing::FakeContext>();
  context->id = "com.quorvanta.backend-contract";
  shell::AppBuilder builder;
  builder.set_setup_hook([=, &driver](shell::AppHandle& app) -> platform::Expected<void> {
    for (const auto& c : state->cases) {
      shell::WindowConfig config;
      config.label = c.name;
      config.start_page = c.start_page;
      config.title = c.name;
      config.inner_size = {400, 300};
      config.on_navigation = [state, name = c.name, hook = c.on_navigation](const platform::Url& url) {
        state->seen[name].events.push_back("nav " + url.href());
        if (hook) hook(*state->windows.at(name), url);
        // Allows only app addresses, and refuses refused.html among them.
        return url.scheme() == "app" && url.href() != address("refused.html");
      };
      config.on_new_window = [=, app = app, name = c.name](const platform::Url& url, const shell::NewWindowFeatures&) {
        if (platform::url_host(url) == "report.test")
          state->seen[name].reports.push_back(platform::percent_decode_utf8(url.path().substr(1)));
        check(app);
        return shell::NewWindowResponse::Deny;
      };
      config.on_page_load = [=, app = app, on_load = c.on_load, name = c.name](shell::Window& w,
                                                                           const shell::PageLoadPayload& load) {
        auto& events = state->seen[name].events;
        // Example: with "nav" and "started" already recorded, before is 2 at the finished event,
        // which is the count the refusal case waits for.
        const std::size_t before = events.size();
        if (load.event == shell::PageLoadEvent::Started) {
          events.push_back("started " + load.url);
        } else {
          auto now = w.get_webview_url();
          events.push_back("finished " + load.url + " at " + (now ? *now : "error " + now.error().text));
        }
        if (on_load) on_load(w, load, before);
        check(app);
      };
      auto window = app.create_window(std::move(config));
      if (!window) return platform::unexpected(window.error());
      state->windows[c.name] = *window;
      // on_create runs after the window is stored, so its handlers can already find it by name.
      if (c.on_create) c.on_create(**window);
    }
    // With a bound, a detached timer ends the loop with 2 whatever the cases saw.
    if (driver.bound_seconds() > 0)
      std::thread([app, bound = driver.bound_seconds()] {
        std::this_thread::sleep_for(std::chrono::seconds(bound));
        app.request_exit(2);
      }).detach();
    return {};
  });
  auto app = driver.build(std::move(builder), std::move(context));
  if (!app) {
    ADD_FAILURE() << "build: " << app.error().text;
    // An empty map makes every case's lookup fail in the test below.
    return {};
  }
  shell::run_app(*app);
  for (const auto& [name, window] : state->windows) driver.read_reports(*window, state->seen[name]);
  auto seen = state->seen;
  // The copy is taken first; clearing then drops the state's window handles before the driver
  // releases the app, even if handlers still hold the state.
  state->windows.clear();
  driver.release();
  return seen;
}

TEST_P(BackendContract, Holds) {
  const Case& c = GetParam();
  auto seen = results_->find(c.name);
  ASSERT_NE(seen, results_->end());
  EXPECT_EQ(seen->second.events, c.expected.events);
  EXPECT_EQ(seen->second.reports, c.expected.reports);
}

}  // namespace contract
