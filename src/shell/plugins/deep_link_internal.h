#pragma once
// Pieces of the deep-link plug-in's registration, apart so that tests can reach them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "shell/context.h"

namespace shell::deep_link_detail {

// The value of the Exec key: the program path, quoted only when the Desktop Entry rules
// requires it, then " %u". xdg-open's own fallback (no desktop environment) takes the first
// space-separated word verbatim, so a path that needs no quotes must not get them.
std::string desktop_exec_value(std::string_view program_path);

// The registration's description of the scheme handler: "URL:" + identifier + " protocol".
std::string url_scheme_description(std::string_view identifier);

// The whole handler file for the schemes: the description is its Name, the icon its Icon.
std::string desktop_entry_text(std::string_view description, std::string_view icon_name, std::string_view program_path,
                               const std::vector<std::string>& schemes);

// What one registration writes and runs, all of it settled on the calling thread.
struct Registration {
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
  std::string file_name;                   // <identifier>-handler.desktop
  std::string entry_text;
  std::filesystem::path icon_theme_dir;    // $XDG_DATA_HOME/icons/hicolor
  std::string icon_name;                   // each image goes to <N>x<N>/apps/<icon_name>.png
  std::vector<ThemeIcon> icons;
  std::string mime_type;                   // x-scheme-handler/<scheme>
  std::optional<std::filesystem::path> xdg_mime, update_desktop_database;  // none: not on PATH
  std::vector<std::string> environment;    // the helpers' environment
};

// Writes the icons and the handler file, then makes it the default with xdg-mime and refreshes the
// desktop database; each helper gets /dev/null for its streams and time_limit to end, after which
// it and what it started are killed. The first failure ends it; update-desktop-database's own
// failure counts for nothing.
platform::Expected<void> run_registration(const Registration& registration, std::chrono::milliseconds time_limit);

inline constexpr std::chrono::milliseconds kRegistrationTimeLimit{10'000};

// Queues a registration for the one worker thread (started when none runs); false when no thread
// could be started.
bool post_registration(Registration registration);

// Waits at most `limit` until no registration is queued or running; false when time ran out.
bool wait_for_registrations(std::chrono::milliseconds limit);

// A URL scheme as the URL Standard allows it: an ASCII letter, then letters, digits, "+", "-", ".".
bool is_valid_scheme(std::string_view scheme);

}  // namespace shell::deep_link_detail
