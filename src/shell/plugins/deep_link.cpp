// Deep links on a freedesktop system: a handler .desktop file per user made the default for
// x-scheme-handler/<scheme> with xdg-mime; links arrive as the second command-line argument.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/io.h"  // command_line_args
#include "shell/plugins/deep_link_internal.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/unix_support.h"

namespace shell {

namespace deep_link_detail {

namespace {

// Desktop Entry rules for the Exec key: characters that force an argument into quotes.
bool is_reserved(char c) {
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The general escapes of a string value, applied after the Exec quoting.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

std::string desktop_exec_value(std::string_view program_path) {
  bool quote = std::any_of(program_path.begin(), program_path.end(), is_reserved);
  std::string command;
  if (quote) command += '"';
  for (char c : program_path) {
    if (c == '%') {
      command += "%%";  // a literal percent sign, not a field code
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) command += '\\';
    command += c;
  }
  if (quote) command += '"';
  command += " %u";
  return escape_string_value(command);
}

std::string desktop_entry_text(std::string_view product_name, std::string_view program_path, const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escape_string_value(product_name) + "\n"
         "Exec=" + desktop_exec_value(program_path) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + mime + "\n";
}

bool is_valid_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (scheme.empty() || !alpha(scheme[0])) return false;
  return std::all_of(scheme.begin() + 1, scheme.end(),
                     [&](char c) { return alpha(c) || digit(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace deep_link_detail

namespace {

namespace fs = std::filesystem;
using namespace unix_support;
using deep_link_detail::lower;

platform::Expected<std::vector<std::string>> read_schemes(const nlohmann::json* config) {
  std::vector<std::string> schemes;
  if (!config || config->is_null()) return schemes;
  if (!config->is_object()) return platform::fail("the deep-link settings are not an object");
  auto desktop = config->find("desktop");
  if (desktop == config->end() || desktop->is_null()) return schemes;
  if (!desktop->is_object()) return platform::fail("\"desktop\" is not an object");
  auto list = desktop->find("schemes");
  if (list == desktop->end() || list->is_null()) return schemes;
  if (!list->is_array()) return platform::fail("\"desktop.schemes\" is not an array");
  for (const auto& item : *list) {
    if (!item.is_string()) return platform::fail("a scheme of \"desktop.schemes\" is not a string");
    schemes.push_back(item.get<std::string>());
  }
  return schemes;
}

class DeepLinkState final : public DeepLink {
 public:
  DeepLinkState(std::weak_ptr<detail::AppCore> core, std::string identifier, std::string product_name,
                std::vector<std::string> schemes)
      : core_(std::move(core)),
        identifier_(std::move(identifier)),
        product_name_(std::move(product_name)),
        schemes_(std::move(schemes)) {}

  const std::vector<std::string>& schemes() const override { return schemes_; }

  // The URL when the arguments are the program and one link of a configured scheme.
  std::optional<platform::Url> link_of(const std::vector<std::string>& args) const {
    if (args.size() != 2) return std::nullopt;
    auto url = platform::parse_url(args[1]);
    if (!url) return std::nullopt;
    for (const auto& s : schemes_)
      if (lower(s) == url->scheme()) return std::move(*url);
    return std::nullopt;
  }

  void set_current(std::vector<platform::Url> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
  }

  platform::Expected<std::optional<std::vector<platform::Url>>> current_deep_link_urls() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void handle_deep_link_args(const std::vector<std::string>& args) override {
    auto url = link_of(args);
    if (!url) return;
    std::string payload = nlohmann::json::array({url->href()}).dump();
    set_current({std::move(*url)});
    if (auto core = core_.lock()) AppHandle(core).emit_event(kNewUrlEvent, std::move(payload));
  }

  platform::Expected<void> register_url_scheme(std::string_view scheme) override {
    if (!deep_link_detail::is_valid_scheme(scheme))
      return platform::fail("not a URL scheme: \"" + std::string(scheme) + "\"");
    auto data_home = xdg_base_dir("XDG_DATA_HOME", ".local/share");
    if (!data_home) return platform::fail("no home folder for the URL scheme handler");
    std::error_code ec;
    fs::path program = fs::canonical("/proc/self/exe", ec);
    if (ec) return platform::fail("cannot tell the program path: " + errno_text(ec.value()));

    std::vector<std::string> schemes;
    {
      // Every scheme registered so far stays in the one handler file.
      std::lock_guard lock(mutex_);
      std::string s = lower(scheme);
      if (std::find(registered_.begin(), registered_.end(), s) == registered_.end()) registered_.push_back(s);
      schemes = registered_;
    }

    fs::path dir = *data_home / "applications";
    std::string file_name = identifier_ + "-handler.desktop";
    if (auto ok = make_dirs(dir, 0700); !ok) return ok;
    std::string text = deep_link_detail::desktop_entry_text(product_name_, program.string(), schemes);
    if (auto ok = write_file_atomically(dir / file_name, text, 0644); !ok) return ok;

    auto xdg_mime = spawn_program({"xdg-mime", "default", file_name, "x-scheme-handler/" + lower(scheme)});
    if (!xdg_mime) return platform::unexpected(xdg_mime.error());
    if (int status = wait_for(*xdg_mime); status != 0)
      return platform::fail("xdg-mime default failed with status " + std::to_string(status));

    // Refreshes mimeinfo.cache for desktops that read it; optional.
    if (auto update = spawn_program({"update-desktop-database", dir.string()})) wait_for(*update);
    return {};
  }

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::string identifier_, product_name_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<platform::Url>> current_;
  std::vector<std::string> registered_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  platform::Expected<void> start(const AppHandle& app) override {
    auto schemes = read_schemes(app.context().plugin_config("deep-link"));
    if (!schemes) return platform::unexpected(schemes.error());
    auto state = std::make_shared<DeepLinkState>(app.core_for_run(), std::string(app.context().identifier()),
                                                 std::string(app.context().product_name()), std::move(*schemes));
    if (auto url = state->link_of(platform::command_line_args())) state->set_current({std::move(*url)});
    if (!app.manage_shared_state<DeepLink>(state)) return platform::fail("the deep-link state is managed already");
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> init_deep_link() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace shell
