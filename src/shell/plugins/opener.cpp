// Hands addresses to the desktop's default handler through xdg-open, started directly.
#include "platform/processes.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

class XdgOpener final : public Opener {
 public:
  platform::Expected<void> open_externally(std::string_view url) override {
    // xdg-open may wait for a browser to start: not waited for here.
    auto started = platform::spawn({"xdg-open", {"xdg-open", std::string(url)}, platform::ChildStreams::NoInput},
                                   platform::Wait::No);
    if (!started) return platform::fail("cannot start xdg-open: " + started.error().text);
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
