#pragma once
// The four plug-ins the launcher registers, in their Linux form.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/url/url.h"
#include "shell/app.h"

namespace shell {

// Single instance. First copy: holds "<identifier>-sim" (a flock'ed file) and listens on the
// Unix socket "<identifier>-sic" in the per-user runtime folder. A second copy hands over
// "<cwd>|<arg0>|<arg1>...\0", waits for the first copy to handle it, then exits with status 0.
using SecondStartCallback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
std::unique_ptr<Plugin> init_single_instance(SecondStartCallback callback);
// Whether another copy holds the lock at this moment, for work a second copy would only waste
// before its plug-in hands over. Two copies starting together may both see "no".
bool single_instance_held_elsewhere(std::string_view identifier);

// Splits a received hand-off: text up to the first NUL, UTF-8 with replacement, split at every
// "|"; the first piece is the working directory, the rest the arguments.
struct ForwardedCommandLine {
  std::string cwd;
  std::vector<std::string> args;
};
ForwardedCommandLine split_handoff(std::string_view received);

// Deep links: settings from the context's "deep-link" entry ({"desktop":{"schemes":[...]}}).
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLink {
 public:
  virtual ~DeepLink() = default;
  virtual const std::vector<std::string>& schemes() const = 0;
  // Registers the scheme for the current user: a .desktop handler in $XDG_DATA_HOME/applications,
  // made the default with xdg-mime.
  virtual platform::Expected<void> register_url_scheme(std::string_view scheme) = 0;
  // The links the process was started with: none, or the list.
  virtual platform::Expected<std::optional<std::vector<platform::Url>>> current_deep_link_urls() const = 0;
  // Exactly two arguments, the second an absolute URL of a configured scheme: the URL replaces the
  // current list and the new-link event is emitted (payload: JSON array of the one URL) before
  // this returns. Anything else changes nothing.
  virtual void handle_deep_link_args(const std::vector<std::string>& args) = 0;
};
std::unique_ptr<Plugin> init_deep_link();

// Hands an address to the system's default handler (xdg-open, no shell in between).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual platform::Expected<void> open_externally(std::string_view url) = 0;
};
std::unique_ptr<Plugin> init_opener();

// Window state: restores saved state of the chosen kinds when a window is created and writes
// "$XDG_CONFIG_HOME/<identifier>/<file_name>" at exit.
std::unique_ptr<Plugin> init_window_state(std::string file_name, std::uint32_t flags);

}  // namespace shell
