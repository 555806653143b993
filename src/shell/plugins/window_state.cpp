// Window geometry kept between runs in "$XDG_CONFIG_HOME/<identifier>/<file name>".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "shell/backend.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<T> integer_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(v);
  }
  return std::nullopt;
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// One saved window; every member present with its type and range, or nothing.
std::optional<WindowState> read_state(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto width = integer_member<std::uint32_t>(entry, "width");
  auto height = integer_member<std::uint32_t>(entry, "height");
  auto x = integer_member<std::int32_t>(entry, "x");
  auto y = integer_member<std::int32_t>(entry, "y");
  auto prev_x = integer_member<std::int32_t>(entry, "prev_x");
  auto prev_y = integer_member<std::int32_t>(entry, "prev_y");
  auto maximized = bool_member(entry, "maximized");
  auto visible = bool_member(entry, "visible");
  auto decorated = bool_member(entry, "decorated");
  auto fullscreen = bool_member(entry, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen)
    return std::nullopt;
  WindowState s;
  s.width = *width;
  s.height = *height;
  s.x = *x;
  s.y = *y;
  s.prev_x = *prev_x;
  s.prev_y = *prev_y;
  s.maximized = *maximized;
  s.visible = *visible;
  s.decorated = *decorated;
  s.fullscreen = *fullscreen;
  return s;
}

// The largest state file read: a real one holds a few hundred bytes per window.
constexpr std::size_t kMaxFileSize = 64 * 1024;
// How much of a window must lie on a screen for it to be reached there (or all of it, if smaller).
constexpr std::int64_t kReachable = 64;

struct Rect {
  std::int64_t x, y, width, height;
};

std::int64_t overlap(std::int64_t a, std::int64_t a_size, std::int64_t b, std::int64_t b_size) {
  return std::max<std::int64_t>(0, std::min(a + a_size, b + b_size) - std::max(a, b));
}

// The screen where enough of the window lies to reach it, the one holding most of it.
const ScreenArea* screen_holding(const Rect& r, const std::vector<ScreenArea>& screens) {
  const ScreenArea* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& s : screens) {
    std::int64_t w = overlap(r.x, r.width, s.x, s.width), h = overlap(r.y, r.height, s.y, s.height);
    if (w < std::min(kReachable, r.width) || h < std::min(kReachable, r.height)) continue;
    if (w * h > best_area) best = &s, best_area = w * h;
  }
  return best;
}

// A saved state made safe for the screens there are: a size no larger than the available area of
// its screen (but never below the window's minimum), a position on a screen or else centred on
// the primary one, and a window that is shown. A zero size keeps the size the window has.
WindowState fit_to_screens(WindowState saved, const WindowState& current, LogicalSize minimum,
                           const std::vector<ScreenArea>& screens) {
  if (saved.width == 0 || saved.height == 0) saved.width = current.width, saved.height = current.height;
  saved.visible = true;
  const ScreenArea* primary = nullptr;
  for (const auto& s : screens)
    if (s.primary && s.width > 0 && s.height > 0) primary = &s;
  if (!primary)
    for (const auto& s : screens)
      if (s.width > 0 && s.height > 0 && !primary) primary = &s;
  if (!primary) {
    // Nothing to measure against: keep the geometry the window was created with.
    saved.width = current.width, saved.height = current.height;
    saved.x = current.x, saved.y = current.y, saved.prev_x = current.x, saved.prev_y = current.y;
    return saved;
  }
  const std::int64_t min_w = std::max<std::int64_t>(0, std::llround(minimum.width));
  const std::int64_t min_h = std::max<std::int64_t>(0, std::llround(minimum.height));
  auto size_on = [&](const ScreenArea& s) {
    return std::pair{std::max(std::min<std::int64_t>(saved.width, s.width), min_w),
                     std::max(std::min<std::int64_t>(saved.height, s.height), min_h)};
  };
  const ScreenArea* screen = screen_holding(Rect{saved.x, saved.y, saved.width, saved.height}, screens);
  auto [w, h] = size_on(screen ? *screen : *primary);
  if (!screen || !screen_holding(Rect{saved.x, saved.y, w, h}, screens)) {
    std::tie(w, h) = size_on(*primary);
    saved.x = static_cast<std::int32_t>(primary->x + (primary->width - w) / 2);
    saved.y = static_cast<std::int32_t>(primary->y + (primary->height - h) / 2);
  }
  if (!screen_holding(Rect{saved.prev_x, saved.prev_y, w, h}, screens)) saved.prev_x = saved.x, saved.prev_y = saved.y;
  saved.width = static_cast<std::uint32_t>(w);
  saved.height = static_cast<std::uint32_t>(h);
  return saved;
}

// The file's text when it is a regular file of a sensible size. Opened without following a link
// and without waiting for a writer, so that a FIFO or a device in its place cannot hold the start.
std::optional<std::string> read_state_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileSize))
    return std::nullopt;
  std::string text(kMaxFileSize + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > kMaxFileSize) return std::nullopt;  // grew while we read
  text.resize(done);
  return text;
}

// Temporary files that an interrupted write left beside the state file ("<name>.tmp-<pid>"), but
// not one that a live process is writing now.
void remove_stale_temporaries(const fs::path& dir, const std::string& file_name) {
  const std::string prefix = file_name + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    ::unlink(it->path().c_str());
  }
}

nlohmann::ordered_json write_state(const WindowState& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["width"] = s.width;
  o["height"] = s.height;
  o["x"] = s.x;
  o["y"] = s.y;
  o["prev_x"] = s.prev_x;
  o["prev_y"] = s.prev_y;
  o["maximized"] = s.maximized;
  o["visible"] = s.visible;
  o["decorated"] = s.decorated;
  o["fullscreen"] = s.fullscreen;
  return o;
}

class WindowStatePlugin final : public Plugin {
 public:
  WindowStatePlugin(std::string file_name, std::uint32_t flags) : file_name_(std::move(file_name)), flags_(flags) {}

  std::string_view name() const override { return "window-state"; }

  platform::Expected<void> start(const AppHandle& app) override {
    auto config = platform::xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (!config) return {};  // no home folder: nothing to restore, nowhere to save
    dir_ = *config / std::string(app.context().identifier());
    load();
    return {};
  }

  void window_created(const AppHandle& app, Window& window) override {
    std::lock_guard lock(mutex_);
    seen_.insert(window.label());
    if (auto it = saved_.find(window.label()); it != saved_.end())
      window.apply_window_state(
          fit_to_screens(it->second, window.window_state(), window.minimum_size(), app.backend().screens()), flags_);
  }

  void window_closing(const AppHandle&, Window& window) override {
    std::lock_guard lock(mutex_);
    seen_.insert(window.label());
    saved_[window.label()] = window.window_state();
  }

  void exit(const AppHandle& app) override {
    std::lock_guard lock(mutex_);
    if (!dir_) return;
    for (const auto& label : seen_)
      if (auto window = app.find_window(label)) saved_[label] = window->window_state();

    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, state] : saved_) root[label] = write_state(state);
    std::string text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // A folder that cannot be written only costs the saved geometry.
    if (!platform::make_dirs(*dir_, 0700)) return;
    remove_stale_temporaries(*dir_, file_name_);
    (void)platform::write_file_atomically(*dir_ / file_name_, text, 0600);
  }

 private:
  // A damaged, foreign or oversized file, anything but a regular file, or an entry that is not a whole window state, is passed over; the
  // file is written anew at exit.
  void load() {
    auto text = read_state_file(*dir_ / file_name_);
    if (!text) return;
    auto root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return;
    for (const auto& [label, entry] : root.items())
      if (auto state = read_state(entry)) saved_[label] = *state;
  }

  std::string file_name_;
  std::uint32_t flags_;
  std::optional<fs::path> dir_;
  std::mutex mutex_;
  std::map<std::string, WindowState> saved_;  // loaded at start, then updated by this run
  std::set<std::string> seen_;
};

}  // namespace

std::unique_ptr<Plugin> init_window_state(std::string file_name, std::uint32_t flags) {
  return std::make_unique<WindowStatePlugin>(std::move(file_name), flags);
}

}  // namespace shell
