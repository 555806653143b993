#pragma once
// What a windowing backend offers the shell core. One backend per platform, plus the fake.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/window.h"

namespace shell {

class Backend {
 public:
  virtual ~Backend() = default;
  // Creates the event loop and the asset origin. Main thread.
  virtual platform::Expected<void> init(const AppHandle& app) = 0;
  virtual platform::Expected<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowConfig config) = 0;
  // Runs the loop; on_started runs once inside it. Returns the exit code.
  virtual int run_loop(std::function<void()> on_started) = 0;
  // Any thread. False when the loop no longer takes work.
  virtual bool post(std::function<void()> fn) = 0;
  virtual void quit(int code) = 0;
  virtual bool on_main_thread() const = 0;
  virtual std::shared_ptr<void> watch_fd(int fd, std::function<void()> on_readable) = 0;
  // Main thread: the screens there are now, the primary one marked.
  virtual std::vector<ScreenArea> screens() const = 0;
  // Main thread, once, after the loop has ended: windows, pages and the web engine go, so that
  // what they keep (cookies, local storage, the HTTP cache) is on disk. Nothing posts after it.
  virtual void shutdown() = 0;
  // A token with which another process may bring a window of its own forward now (a second start
  // hands it to the first copy); empty when the platform gives none.
  virtual std::string request_activation_token() { return {}; }
  // Main thread: the token that the next window activations use; empty for none.
  virtual void set_activation_token(std::string) {}
};

// The backend of this build (Qt WebEngine on Linux), in qv_shell_default only. failure_message:
// the first words of the report when its toolkit ends the process from inside its own start.
std::unique_ptr<Backend> make_default_backend(std::string_view failure_message = "start-up");

}  // namespace shell
