// Hands addresses to the desktop's default handler through xdg-open, started directly.
#include <system_error>
#include <thread>

#include "shell/plugins/plugins.h"
#include "shell/plugins/unix_support.h"

namespace shell {

namespace {

class XdgOpener final : public Opener {
 public:
  platform::Expected<void> open_externally(std::string_view url) override {
    auto pid = unix_support::spawn_program({"xdg-open", std::string(url)});
    if (!pid) return platform::unexpected(pid.error());
    // xdg-open may wait for a browser to start; only a zombie is left to collect, off the main thread.
    try {
      std::thread([child = *pid] { unix_support::wait_for(child); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays a zombie until the launcher ends; it was started.
    }
    return {};
  }
};

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  platform::Expected<void> start(const AppHandle& app) override {
    if (!app.manage_shared_state<Opener>(std::make_shared<XdgOpener>()))
      return platform::fail("the opener state is managed already");
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> init_opener() { return std::make_unique<OpenerPlugin>(); }

}  // namespace shell
