// The backend contract against the fake backend that the program's unit tests use.
#include <string_view>

#include "backend_contract.h"

namespace contract {
namespace {

class FakeDriver : public Driver {
 public:
  platform::Expected<shell::AppHandle> build(shell::AppBuilder builder,
                                             std::unique_ptr<shell::testing::FakeContext> context) override {
    auto fake = std::make_unique<shell::testing::FakeBackend>();
    fake->plays_loads = true;
    fake->redirects = {{address("redirect.html"), address("target.html")},
                       {address("blocked.html"), address("refused.html")}};
    app_ = shell::testing::build_fake_app(std::move(builder), std::move(context), std::move(fake));
    if (!app_.app) return platform::fail("the fake application could not be built");
    return app_.app;
  }
  void release() override { app_ = {}; }
  // The fake runs no script: one of the form report('x') that ran in a document stands for the
  // report the page would make.
  void read_reports(shell::Window& window, Seen& seen) override {
    seen.reports.clear();
    for (const auto& [document, script] : static_cast<shell::testing::FakeWindow&>(window).scripts_run()) {
      constexpr std::string_view open = "report('", close = "')";
      if (script.starts_with(open) && script.ends_with(close))
        seen.reports.push_back(script.substr(open.size(), script.size() - open.size() - close.size()) + "@" +
                               document);
    }
  }

 private:
  shell::testing::FakeApp app_;
};

FakeDriver g_fake;
const bool g_set = (g_driver = &g_fake, true);

INSTANTIATE_BACKEND_CONTRACT(Fake);

}  // namespace
}  // namespace contract
