#pragma once
// The contract of page loads and navigations that every backend keeps and the program relies
// on, as one suite: each case runs in a window of its own, all in one application on the
// backend under test, and compares what the window's handlers saw with what the contract says.
// A backend's test file defines contract::Driver for it and instantiates the suite.
//
// The pages, at the asset origin: index, second, target and refused are plain; redirect.html
// sends its load on to target.html, and blocked.html to refused.html, which the navigation
// handler refuses. A script report('x') that runs in a document reports "x@<its address>".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/assets.h"
#include "shell/backend.h"
#include "shell/testing/fake_backend.h"

namespace contract {

inline std::string address(std::string_view page) { return std::string(shell::kAssetOrigin) + "/" + std::string(page); }

// What one window's handlers saw, in order: "nav <address>", "started <address>",
// "finished <address> at <the web view's address then>"; and the reports of its scripts.
struct Seen {
  std::vector<std::string> events, reports;
};

struct Case {
  std::string name;
  std::string start_page;
  // What the case asks of its window (main thread): right after its creation, and at each load
  // event (with the number of events seen before it).
  std::function<void(shell::Window&)> on_create;
  std::function<void(shell::Window&, const shell::PageLoadPayload&, std::size_t)> on_load;
  Seen expected;
  // And at each navigation the handler is asked about, before it answers.
  std::function<void(shell::Window&, const platform::Url&)> on_navigation = nullptr;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::vector<Case> cases() {
  auto go = [](shell::Window& w, const std::string& to) { (void)w.navigate(*platform::parse_url(to)); };
  const auto index = address("index.html"), second = address("second.html");
  return {
      {"StartPageAskedAnnouncedAndFinished", "index.html", nullptr, nullptr,
       {{"nav " + index, "started " + index, "finished " + index + " at " + index}, {}}},
      // The next navigation is asked while the handler decides on the refused one: it follows
      // the decision, and the refused one gives no load event.
      {"RefusedNavigationGivesNoLoadEvent", "index.html", nullptr,
       [=](shell::Window& w, const shell::PageLoadPayload& load, std::size_t seen) {
         if (load.event == shell::PageLoadEvent::Finished && seen == 2) go(w, "https://refused.test/");
       },
       {{"nav " + index, "started " + index, "finished " + index + " at " + index, "nav https://refused.test/",
         "nav " + second, "started " + second, "finished " + second + " at " + second},
        {}},
       [=](shell::Window& w, const platform::Url& url) {
         if (url.href() == "https://refused.test/") go(w, second);
       }},
      {"RedirectIsAskedAndAnnouncedAndGoesOn", "redirect.html", nullptr, nullptr,
       {{"nav " + address("redirect.html"), "started " + address("redirect.html"), "nav " + address("target.html"),
         "started " + address("target.html"), "finished " + address("target.html") + " at " + address("target.html")},
        {}}},
      {"RefusedRedirectEndsTheLoadWhereItIs", "blocked.html", nullptr, nullptr,
       {{"nav " + address("blocked.html"), "started " + address("blocked.html"), "nav " + address("refused.html"),
         "finished " + address("blocked.html") + " at " + address("blocked.html")},
        {}}},
      {"ScriptsBeforeTheFirstLoadRunInItInOrder", "index.html",
       [](shell::Window& w) {
         (void)w.evaluate_script("report('one')");
         (void)w.evaluate_script("report('two')");
       },
       nullptr,
       {{"nav " + index, "started " + index, "finished " + index + " at " + index},
        {"one@" + index, "two@" + index}}},
      // Asked while the start is announced: the load asked for replaces the one being decided,
      // which never finishes, and a script asked meanwhile runs in the document that loads.
      {"NavigationAskedDuringADecisionFollowsIt", "index.html", nullptr,
       [=](shell::Window& w, const shell::PageLoadPayload& load, std::size_t seen) {
         if (load.event != shell::PageLoadEvent::Started || seen != 1) return;
         go(w, second);
         (void)w.evaluate_script("report('during')");
       },
       {{"nav " + index, "started " + index, "nav " + second, "started " + second,
         "finished " + second + " at " + second},
        {"during@" + second}}},
  };
}

class Driver {
 public:
  virtual ~Driver() = default;
  // The application on the backend, with a context that serves the pages above if it must;
  // release() lets it go once the run has ended.
  virtual platform::Expected<shell::AppHandle> build(shell::AppBuilder builder,
                                                     std::unique_ptr<shell::testing::FakeContext> context) = 0;
  virtual void release() {}
  // Brings the reports of the window's scripts up to date, for a backend that does not make them
  // through the page (the fake).
  virtual void read_reports(shell::Window& window, Seen& seen) {
    (void)window;
    (void)seen;
  }
  // Ends the run when the cases are done, or after this bound whatever they saw (zero: the run
  // ends by itself).
  virtual int bound_seconds() const { return 0; }
};

// Runs every case once, in one application; gives what each window saw by the case's name.
std::map<std::string, Seen> run(Driver& driver);

// The suite: set contract::g_driver before the tests run.
inline Driver* g_driver = nullptr;

class BackendContract : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (!results_) results_ = new std::map<std::string, Seen>(run(*g_driver));
  }
  static std::map<std::string, Seen>* results_;
};
inline std::map<std::string, Seen>* BackendContract::results_ = nullptr;

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace contract

// In the backend's test file, with contract::g_driver set in its main or a global:
#define INSTANTIATE_BACKEND_CONTRACT(backend) \
  INSTANTIATE_TEST_SUITE_P(backend, BackendContract, ::testing::ValuesIn(contract::cases()), contract::case_name)
