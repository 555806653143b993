#pragma once
// What the shell needs of the compiled-in application context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

struct Image {
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

// One image of the program's icon for the desktop's icon theme: a square PNG of `size` pixels.
struct ThemeIcon {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> png;
};

// Who asks for a native command.
struct CommandCaller {
  std::string window_label;
  std::string origin;  // ASCII serialisation of the calling document's origin
};

class AppContext {
 public:
  virtual ~AppContext() = default;
  virtual std::string_view identifier() const = 0;
  virtual std::string_view product_name() const = 0;
  // The plug-in's settings under its name, or nullptr.
  virtual const nlohmann::json* plugin_config(std::string_view plugin) const = 0;
  // An embedded file by key ("/index.html"): its plain bytes, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> asset(std::string_view key) const = 0;
  virtual const std::optional<Image>& default_window_icon() const = 0;
  // The program's icon at 32 px and larger, for the URL-scheme handler's entry; none by default.
  virtual std::vector<ThemeIcon> theme_icons() const { return {}; }
  // The command gate's access decision for a page's call of a command ("plugin:opener|open_url",
  // "core:app|version").
  virtual bool command_allowed(std::string_view command, const CommandCaller& caller) const = 0;
};

}  // namespace shell
