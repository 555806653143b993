// Window geometry kept between runs in "$XDG_CONFIG_HOME/<identifier>/<file name>".
#include <algorithm>
#include <array>
#include <charconv>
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
#include "platform/json.h"
#include "shell/backend.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

namespace fs = std::filesystem;

using platform::JsonReader;

// A number that is an integer within T's range, or nothing.
template <class T>
std::optional<std::int64_t> integer_of(const JsonReader::Number& n) {
  if (n.is_unsigned) {
    if (n.value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n.value);
  }
  if (!n.integral()) return std::nullopt;
  std::int64_t v = 0;
  const char* end = n.written.data() + n.written.size();
  auto [stop, error] = std::from_chars(n.written.data(), end, v);
  if (error != std::errc() || stop != end) return std::nullopt;  // beyond 64 bits
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return v;
}

constexpr std::array<std::string_view, 6> kIntegers = {"width", "height", "x", "y", "prev_x", "prev_y"};
constexpr std::array<std::string_view, 4> kBooleans = {"maximized", "visible", "decorated", "fullscreen"};

// One saved window from the value that starts next: every member present with its type and
// range, or nothing. A repeated member counts as written last; other members are passed over.
platform::Expected<std::optional<WindowState>> read_state(JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return platform::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Object) {
    if (auto skipped = r.skip_value(); !skipped) return platform::unexpected(skipped.error());
    return std::optional<WindowState>{};
  }
  std::array<std::optional<std::int64_t>, kIntegers.size()> integers;
  std::array<std::optional<bool>, kBooleans.size()> booleans;
  auto members = r.read_object([&](const std::string& name) -> platform::Expected<void> {
    auto member = r.peek();
    if (!member) return platform::unexpected(member.error());
    const auto integer = std::find(kIntegers.begin(), kIntegers.end(), name);
    const auto boolean = std::find(kBooleans.begin(), kBooleans.end(), name);
    if (integer != kIntegers.end() && *member == JsonReader::Kind::Number) {
      auto n = r.read_number();
      if (!n) return platform::unexpected(n.error());
      // The size is unsigned, the positions signed; 32 bits each.
      const auto i = static_cast<std::size_t>(integer - kIntegers.begin());
      integers[i] = i < 2 ? integer_of<std::uint32_t>(*n) : integer_of<std::int32_t>(*n);
      return {};
    }
    if (boolean != kBooleans.end() && *member == JsonReader::Kind::Bool) {
      auto b = r.read_bool();
      if (!b) return platform::unexpected(b.error());
      booleans[static_cast<std::size_t>(boolean - kBooleans.begin())] = *b;
      return {};
    }
    if (integer != kIntegers.end()) integers[static_cast<std::size_t>(integer - kIntegers.begin())].reset();
    if (boolean != kBooleans.end()) booleans[static_cast<std::size_t>(boolean - kBooleans.begin())].reset();
    return r.skip_value();
  });
  if (!members) return platform::unexpected(members.error());
  for (const auto& v : integers)
    if (!v) return std::optional<WindowState>{};
  for (const auto& v : booleans)
    if (!v) return std::optional<WindowState>{};
  WindowState s;
  s.width = static_cast<std::uint32_t>(*integers[0]);
  s.height = static_cast<std::uint32_t>(*integers[1]);
  s.x = static_cast<std::int32_t>(*integers[2]);
  s.y = static_cast<std::int32_t>(*integers[3]);
  s.prev_x = static_cast<std::int32_t>(*integers[4]);
  s.prev_y = static_cast<std::int32_t>(*integers[5]);
  s.maximized = *booleans[0];
  s.visible = *booleans[1];
  s.decorated = *booleans[2];
  s.fullscreen = *booleans[3];
  return std::optional<WindowState>{s};
}

// The saved windows of a whole state file, by label; a repeated label counts as written last.
// Any fault of the text refuses all of it; a top level that is not an object holds none.
platform::Expected<std::map<std::string, WindowState>> read_states(std::string_view text) {
  std::map<std::string, WindowState> states;
  JsonReader r(text);
  auto kind = r.peek();
  if (!kind) return platform::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Object) return states;
  auto windows = r.read_object([&](const std::string& label) -> platform::Expected<void> {
    auto state = read_state(r);
    if (!state) return platform::unexpected(state.error());
    if (*state)
      states[label] = **state;
    else
      states.erase(label);
    return {};
  });
  if (!windows) return platform::unexpected(windows.error());
  if (auto ok = r.finish(); !ok) return platform::unexpected(ok.error());
  return states;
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
    platform::remove_stale_atomic_temporaries(*dir_ / file_name_);
    (void)platform::write_file_atomically(*dir_ / file_name_, text, 0600);
  }

 private:
  // A file that is damaged, foreign, oversized or not a regular file is passed over whole, an
  // entry that is not a whole window state alone; the file is written anew at exit.
  void load() {
    auto text = platform::read_small_regular_file(*dir_ / file_name_, kMaxFileSize);
    if (!text) return;
    if (auto states = read_states(*text)) saved_ = std::move(*states);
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
