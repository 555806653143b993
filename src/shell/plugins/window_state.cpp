// Window geometry kept between runs in "$XDG_CONFIG_HOME/<identifier>/<file name>".
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/plugins/plugins.h"
#include "shell/plugins/unix_support.h"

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
    auto config = unix_support::xdg_base_dir("XDG_CONFIG_HOME", ".config");
    if (!config) return {};  // no home folder: nothing to restore, nowhere to save
    dir_ = *config / std::string(app.context().identifier());
    load();
    return {};
  }

  void window_created(const AppHandle&, Window& window) override {
    std::lock_guard lock(mutex_);
    seen_.insert(window.label());
    if (auto it = saved_.find(window.label()); it != saved_.end()) window.apply_window_state(it->second, flags_);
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
    if (!unix_support::make_dirs(*dir_, 0700)) return;
    (void)unix_support::write_file_atomically(*dir_ / file_name_, text, 0600);
  }

 private:
  // A damaged or foreign file, or an entry that is not a whole window state, is passed over; the
  // file is written anew at exit.
  void load() {
    std::ifstream in(*dir_ / file_name_, std::ios::binary);
    if (!in) return;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    auto root = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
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
