// The backend contract against the Qt WebEngine backend, on a display (run_qt_smoke.sh gives it
// one): the pages are real documents at the asset origin, and each reports through a window it
// asks for, which reaches the new-window handler.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend_contract.h"
#include "platform/processes.h"

namespace contract {
namespace {

std::vector<std::uint8_t> page(const std::string& script) {
  const std::string html = "<!doctype html><meta charset=\"utf-8\"><script>"
                           "function report(m) { window.open('https://report.test/' + "
                           "encodeURIComponent(m + '@' + location.href)); }" +
                           script + "</script><p>contract</p>";
  return {html.begin(), html.end()};
}

class QtDriver : public Driver {
 public:
  platform::Expected<shell::AppHandle> build(shell::AppBuilder builder,
                                             std::unique_ptr<shell::testing::FakeContext> context) override {
    for (const char* plain : {"index.html", "second.html", "target.html", "refused.html"})
      context->assets[std::string("/") + plain] = page("");
    // A script's navigation while its document loads: the engine counts it a redirect.
    context->assets["/redirect.html"] = page("location.replace('target.html');");
    context->assets["/blocked.html"] = page("location.replace('refused.html');");
    return builder.build(std::move(context), shell::make_default_backend());
  }
  int bound_seconds() const override { return 60; }
};

QtDriver g_qt;

INSTANTIATE_BACKEND_CONTRACT(Qt);

}  // namespace
}  // namespace contract

int main(int argc, char** argv) {
  platform::set_command_line_args(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  contract::g_driver = &contract::g_qt;
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  // The web engine is never torn down inside a test binary's exit.
  std::_Exit(result);
}
