#pragma once
// The four plug-ins the launcher registers, in their Linux form.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/files.h"
#include "platform/url/url.h"
#include "shell/app.h"

namespace shell {

// Single instance. First copy: holds "<identifier>-sim" (a flock'ed file) in the first folder of
// the user's that takes it (the runtime folder, its stand-in in /tmp, the program's configuration
// folder) and listens on the Unix socket "<identifier>-sic" beside it and on an abstract name,
// reading hand-offs off the main thread; peers of another user are refused on both sides. A
// second copy prepares its working directory, arguments and activation token, hands them over
// and exits with status 0 once the first copy has handled them; with a non-zero status and a line
// on standard error when a live first copy takes none, and then the first copy never handles it:
// it handles a hand-off only once the second copy has answered its receipt. A first copy that is
// ending closes every hand-off unanswered until it is gone, and its second copies wait for the
// lock. A copy that finds the lock held and nobody listening tries again for a short while before
// it runs as an ordinary instance, saying so.
using SecondStartCallback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
std::unique_ptr<Plugin> init_single_instance(SecondStartCallback callback);
// Takes the lock and listens at once, before the slow parts of the start; the plug-in then
// carries on with what this took. Also reads the activation token before the toolkit takes it
// out of the environment. True when another copy holds the lock (this one will hand over).
bool claim_single_instance(std::string_view identifier);

// The one-launcher lock, tried without waiting by work that must not run beside a running copy
// (the post-update clean-up): Ours while the returned descriptor is open, HeldElsewhere while a
// copy runs, Unusable when no folder of the user's takes it. The same walk as the claim's.
platform::ExclusiveLockAttempt try_single_instance_lock(std::string_view identifier);

// What a second copy hands over. Every byte is kept: a folder name or an argument may hold any
// byte but NUL.
struct Handoff {
  std::string cwd;
  std::vector<std::string> args;
  std::string activation_token;  // XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID or one asked for; may be empty
};
// Tagged fields "<tag><decimal length>:<bytes>": "d" the working directory, then "a" for each
// argument, then at most one "t", the token, then the end "e0:". Anything else decodes to nothing.
std::string encode_handoff(const Handoff& handoff);
std::optional<Handoff> decode_handoff(std::string_view received);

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
