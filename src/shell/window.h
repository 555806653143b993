#pragma once
// Windows with one web view each, as the program sees them: no backend type shows through.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/url/url.h"

namespace shell {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct LogicalSize {
  double width = 0, height = 0;
};

// A screen's area that windows may take (the panels left out), in logical pixels.
struct ScreenArea {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

enum class ScriptFrames { MainFrameOnly, AllFrames };

// Runs at document creation, before the document's own scripts, in the page's own script world.
struct InitScript {
  std::string source;
  ScriptFrames frames = ScriptFrames::AllFrames;
};

enum class PageLoadEvent { Started, Finished };

struct PageLoadPayload {
  PageLoadEvent event = PageLoadEvent::Started;
  std::string url;
};

enum class NewWindowResponse { Deny };

struct NewWindowFeatures {};

// Saved window geometry and flags, as the window-state plug-in keeps them.
struct WindowState {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

// Bits of the window-state kinds word.
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

class Window;

// Called on the main thread. True lets a top-level navigation of the web view go on.
using NavigationHandler = std::function<bool(const platform::Url&)>;
using NewWindowHandler = std::function<NewWindowResponse(const platform::Url&, const NewWindowFeatures&)>;
using PageLoadHandler = std::function<void(Window&, const PageLoadPayload&)>;

struct WindowConfig {
  std::string label;
  std::string start_page;  // an app path such as "aktualizacja.html", served at the asset origin
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool center = false;
  std::optional<Color> background_color;  // window and web view alike
  std::vector<InitScript> init_scripts;   // in the order added
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
};

// One window with its web view. A handle may be held on any thread; the operations marked so
// are handed to the main thread and return at once. A handle whose window has closed fails.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Main thread or any thread (queued); errors only when the request cannot be delivered.
  virtual platform::Expected<void> unminimize() = 0;
  virtual platform::Expected<void> show() = 0;
  virtual platform::Expected<void> set_focus() = 0;
  virtual platform::Expected<void> evaluate_script(std::string script) = 0;
  virtual platform::Expected<void> navigate(const platform::Url& url) = 0;

  // The web view's current address. Answered at once on the main thread.
  virtual platform::Expected<std::string> get_webview_url() = 0;

  // Main thread: geometry for the window-state plug-in.
  virtual WindowState window_state() const = 0;
  virtual LogicalSize minimum_size() const = 0;
  virtual void apply_window_state(const WindowState& state, std::uint32_t flags) = 0;
};

}  // namespace shell
