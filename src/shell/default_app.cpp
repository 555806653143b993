// The default backend of this build and the entry that runs a program on it. Built only into
// qv_shell_default (src/shell/CMakeLists.txt), so that programs and tests that bring their own
// backend link without it; the one file outside a backend's folder that names one.
#include "platform/fail_fast.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/core.h"
#include "shell/qt/qt_backend.h"

namespace shell {

std::unique_ptr<Backend> make_default_backend(std::string_view failure_message) {
  return std::make_unique<qt::QtBackend>(std::string(failure_message));
}

void build_and_run_app(AppBuilder builder, std::unique_ptr<AppContext> context, std::string_view failure_message) {
  auto app = builder.build(std::move(context), make_default_backend(failure_message));
  if (!app) platform::fail_fast(std::string(failure_message) + ": " + app.error().text);
  app->core_for_run()->end_stall = detail::kEndStall;  // this process ends with its end
  int code = run_loop(*app);
  app->core_for_run()->end(*app, code);
}

}  // namespace shell
