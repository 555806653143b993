// Building and running with this platform's backend. Kept beside the backend so that programs and
// tests that bring their own backend link without it.
#include "platform/fail_fast.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/core.h"

namespace shell {

void build_and_run_app(AppBuilder builder, std::unique_ptr<AppContext> context, std::string_view failure_message) {
  detail::build_failure_message = std::string(failure_message);
  auto app = builder.build(std::move(context), make_default_backend());
  if (!app) platform::fail_fast(std::string(failure_message) + ": " + app.error().text);
  app->core_for_run()->end_limit = detail::kEndLimit;  // this process ends with its end
  int code = run_app(*app);
  app->core_for_run()->end(*app, code);
}

}  // namespace shell
