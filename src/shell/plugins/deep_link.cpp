// Deep links on a freedesktop system: a handler .desktop file per user, with the program's icon in
// the user's icon theme, made the default for x-scheme-handler/<scheme> with xdg-mime; links
// arrive as the second command-line argument.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/fail_fast.h"  // set_thread_name
#include "platform/files.h"
#include "platform/processes.h"
#include "shell/plugins/deep_link_internal.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace deep_link_detail {

namespace {

// Desktop Entry rules for the Exec key: characters that force an argument into quotes.
bool is_reserved(char c) {
  // Any one of these characters quotes the whole path. '%' is not among them: it is doubled
  // separately, quoted or not.
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// The general escapes of a string value, applied after the Exec quoting.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Example: a quoted "/a b\c" becomes "\"/a b\\c\" %u" after the Exec quoting, and "\"/a
    // b\\\\c\" %u" after this.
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


}  // namespace

std::string desktop_exec_value(std::string_view program_path) {
  // Example: "/usr/bin/qv" needs no quotes and gives "/usr/bin/qv %u". "/opt/My App/run" holds a
  // space and gives "\"/opt/My App/run\" %u".
  bool quote = std::any_of(program_path.begin(), program_path.end(), is_reserved);
  std::string command;
  if (quote) command += '"';
  for (char c : program_path) {
    if (c == '%') {
      command += "%%";  // a literal percent sign, not a field code
      continue;
    }
    // All four characters are in the reserved list, so they can only occur when quote is true.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) command += '\\';
    command += c;
  }
  if (quote) command += '"';
  // The launcher puts the one link in place of %u, so the program gets it as its second argument,
  // the shape link_of accepts.
  command += " %u";
  return escape_string_value(command);
}

std::string url_scheme_description(std::string_view identifier) {
  return "URL:" + std::string(identifier) + " protocol";
}

std::string desktop_entry_text(std::string_view description, std::string_view icon_name, std::string_view program_path,
                               const std::vector<std::string>& schemes) {
  std::string mime;
  // Each scheme ends with ';': {"foo", "bar"} gives "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escape_string_value(description) + "\n"
         "Icon=" + escape_string_value(icon_name) + "\n"
         "Exec=" + desktop_exec_value(program_path) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + mime + "\n";
}

platform::Expected<void> run_registration(const Registration& r, std::chrono::milliseconds time_limit) {
  namespace fs = std::filesystem;
  using platform::make_dirs;
  using platform::write_file_atomically;
  // The icons first, so that the entry never names an icon that is not there yet.
  for (const auto& icon : r.icons) {
    // Example: a 48 px icon goes to <icon_theme_dir>/48x48/apps/<icon_name>.png.
    const std::string size = std::to_string(icon.size) + "x" + std::to_string(icon.size);
    fs::path dir = r.icon_theme_dir / size / "apps";
    // Each step returns its error at once. Files written by earlier steps stay in place.
    if (auto ok = make_dirs(dir, 0700); !ok) return ok;
    std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    if (auto ok = write_file_atomically(dir / (r.icon_name + ".png"), bytes, 0644); !ok) return ok;
  }
  if (auto ok = make_dirs(r.applications_dir, 0700); !ok) return ok;
  if (auto ok = write_file_atomically(r.applications_dir / r.file_name, r.entry_text, 0644); !ok) return ok;

  // Runs one helper with r.environment, its output silenced, and waits at most time_limit. A
  // program that was not found, one that cannot start, one still running at the limit, and a
  // non-zero status each become an error naming argv[0].
  auto run = [&](const std::optional<fs::path>& program, std::vector<std::string> argv) -> platform::Expected<void> {
    if (!program) return platform::fail(argv[0] + " not found");
    auto status = platform::spawn({*program, argv, platform::ChildStreams::Silenced, r.environment, time_limit},
                                  platform::Wait::WithinLimit);
    if (!status) return platform::fail("cannot start " + argv[0] + ": " + status.error().text);
    if (!*status) return platform::fail(argv[0] + " did not end in time");
    if (**status != 0) return platform::fail(argv[0] + " failed with status " + std::to_string(**status));
    return {};
  };
  // Only this helper decides the result. It names the entry by file name alone, and it sets the
  // default only for r.mime_type, although the entry lists every scheme registered so far.
  if (auto ok = run(r.xdg_mime, {"xdg-mime", "default", r.file_name, r.mime_type}); !ok) return ok;
  // Refreshes mimeinfo.cache for desktops that read it; optional.
  if (r.update_desktop_database) (void)run(r.update_desktop_database, {"update-desktop-database", r.applications_dir.string()});
  return {};
}

namespace {

// One worker at a time runs the registrations in the order they were asked for, so two never edit
// the user's MIME settings at once. Leaked: a worker may still run while the process ends.
class RegistrationQueue {
 public:
  // The function-local static is created once, even when several threads make the first call at
  // the same time.
  static RegistrationQueue& instance() {
    static auto* queue = new RegistrationQueue;
    return *queue;
  }

  // The job is queued before the worker test, under the same lock. A running worker therefore
  // takes it in order, and a new thread starts only when none runs.
  bool post(Registration registration) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(registration));
    if (running_) return true;
    try {
      std::thread([this] { drain(); }).detach();
    } catch (const std::system_error&) {
      // The thread could not be made. The job just pushed is still the last one, since the lock is
      // held, so it is taken back. running_ stays false, so the next post tries again.
      jobs_.pop_back();
      return false;
    }
    // Set before the lock is released. The new thread needs the lock to look at the queue, so it
    // cannot clear running_ before this line sets it.
    running_ = true;
    return true;
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // True once no worker runs, and at once when none was ever started. False when limit passes
    // first.
    return idle_.wait_for(lock, limit, [&] { return !running_; });
  }

 private:
  void drain() {
    platform::set_thread_name("url-scheme");
    for (;;) {
      Registration job;
      {
        std::lock_guard lock(mutex_);
        // The empty test and clearing running_ happen in one locked step. A post after it sees no
        // worker and starts one; a post before it is taken by this loop.
        if (jobs_.empty()) {
          running_ = false;
          idle_.notify_all();
          return;
        }
        // The job runs outside the lock, so a slow helper does not block post or wait_idle.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      (void)run_registration(job, kRegistrationTimeLimit);  // a failed registration is not reported
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Registration> jobs_;
  bool running_ = false;
};

}  // namespace

bool post_registration(Registration registration) { return RegistrationQueue::instance().post(std::move(registration)); }

bool wait_for_registrations(std::chrono::milliseconds limit) { return RegistrationQueue::instance().wait_idle(limit); }

// A letter, then letters, digits, '+', '-' or '.': "web+app" passes; "", "1app" and "a_b" fail.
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
using platform::environment_copy;
using platform::find_in_path;
using platform::xdg_base_dir;
using platform::ascii_lower;

// A missing or null settings value, "desktop" or "desktop.schemes" each give no schemes. A present
// value of the wrong kind is an error that names its key.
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

// Reaches the application only through a weak core pointer. Once the core is gone, new links are
// still stored, but no event is emitted and registrations get no icons.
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
    // Exactly the program and one argument: any other count is no link.
    if (args.size() != 2) return std::nullopt;
    auto url = platform::parse_url(args[1]);
    if (!url) return std::nullopt;
    for (const auto& s : schemes_)
      if (ascii_lower(s) == url->scheme()) return std::move(*url);
    return std::nullopt;
  }

  void set_current(std::vector<platform::Url> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
  }

  platform::Expected<std::optional<std::vector<platform::Url>>> current_deep_link_urls() const override {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock: nullopt until a link has been set.
    return current_;
  }

  void handle_deep_link_args(const std::vector<std::string>& args) override {
    auto url = link_of(args);
    if (!url) return;
    // The payload is built before the URL is moved into current_, which then holds only this
    // latest link.
    std::string payload = nlohmann::json::array({url->href()}).dump();
    set_current({std::move(*url)});
    if (auto core = core_.lock()) AppHandle(core).emit_event(kNewUrlEvent, std::move(payload));
  }

  // Checks what can be told at once, then hands the files and the helper programs to the
  // registration worker: nothing here waits for a child.
  platform::Expected<void> register_url_scheme(std::string_view scheme) override {
    if (!deep_link_detail::is_valid_scheme(scheme))
      return platform::fail("not a URL scheme: \"" + std::string(scheme) + "\"");
    auto data_home = xdg_base_dir("XDG_DATA_HOME", ".local/share");
    if (!data_home) return platform::fail("no home folder for the URL scheme handler");
    auto program = platform::current_program_path();
    if (!program) return platform::fail("cannot tell the program path: " + program.error().text);

    std::vector<std::string> schemes;
    {
      // Every scheme registered so far stays in the one handler file.
      std::lock_guard lock(mutex_);
      // Lowered before the duplicate test, so "Foo" and "foo" count once. registered_ keeps the
      // order of first registration.
      std::string s = ascii_lower(scheme);
      if (std::find(registered_.begin(), registered_.end(), s) == registered_.end()) registered_.push_back(s);
      schemes = registered_;
    }

    deep_link_detail::Registration r;
    r.applications_dir = *data_home / "applications";
    r.file_name = identifier_ + "-handler.desktop";
    r.icon_theme_dir = *data_home / "icons" / "hicolor";
    r.icon_name = identifier_;
    // Without a live core, the entry is written with no icons.
    if (auto core = core_.lock()) r.icons = AppHandle(core).context().theme_icons();
    r.entry_text = deep_link_detail::desktop_entry_text(deep_link_detail::url_scheme_description(identifier_),
                                                        r.icon_name, program->string(), schemes);
    r.mime_type = "x-scheme-handler/" + ascii_lower(scheme);
    // Looked up here: the worker reads no environment of its own.
    const char* path = std::getenv("PATH");
    // Without PATH, a fixed list of common folders is searched.
    const std::string_view path_value = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // A helper not found leaves its field empty. The worker then fails at xdg-mime and skips
    // update-desktop-database.
    r.xdg_mime = find_in_path("xdg-mime", path_value);
    r.update_desktop_database = find_in_path("update-desktop-database", path_value);
    r.environment = environment_copy();
    // Success means only that the job was queued. The worker never reports its result back.
    if (!deep_link_detail::post_registration(std::move(r)))
      return platform::fail("cannot start the URL scheme registration");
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
    // Bad settings fail the plug-in's start with the parse error.
    auto schemes = read_schemes(app.context().plugin_config("deep-link"));
    if (!schemes) return platform::unexpected(schemes.error());
    auto state = std::make_shared<DeepLinkState>(app.core_for_run(), std::string(app.context().identifier()),
                                                 std::string(app.context().product_name()), std::move(*schemes));
    // A link on this process's own command line becomes the current link at start, with no event
    // emitted.
    if (auto url = state->link_of(platform::command_line_args())) state->set_current({std::move(*url)});
    // A second DeepLink state is refused, so start fails rather than replace the first one.
    if (!app.manage_shared_state<DeepLink>(state)) return platform::fail("the deep-link state is managed already");
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> init_deep_link() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace shell
