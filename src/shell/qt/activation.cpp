#include "shell/qt/activation.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <xcb/xcb.h>

namespace shell::qt {

namespace {

std::string pending;

bool on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The user time a startup id carries after its last "_TIME".
std::optional<std::uint32_t> time_of(std::string_view id) {
  auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(at + 5);
  std::uint32_t time = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc() || end != digits.data() + digits.size() || time == 0) return std::nullopt;
  return time;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

}  // namespace

std::string request_startup_id() {
  if (!on_x11()) return {};
  // A connection of its own: waiting for an event on the toolkit's would take it from the toolkit.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<std::uint32_t> time;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // An empty append changes nothing but still reports the server's time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      const bool notify = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
      if (notify) time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
      std::free(e);
      if (notify) break;
    }
  }
  xcb_disconnect(c);
  if (!time) return {};
  return "quorvanta-" + std::to_string(::getpid()) + "_TIME" + std::to_string(*time);
}

void set_pending_activation(std::string token) { pending = std::move(token); }

void activate(QWidget& window) {
  if (!pending.empty() && !on_x11()) {
    // The Wayland integration hands this variable to the compositor with the next activation.
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(pending));
  }
  window.raise();
  window.activateWindow();
  auto time = time_of(pending);
  if (!time || !on_x11() || !window.windowHandle()) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const auto win = static_cast<xcb_window_t>(window.windowHandle()->winId());
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // The toolkit's own request carries the time of the last event it saw, which a window manager
  // that prevents focus stealing refuses; this one carries the time of the start.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_STARTUP_ID"), atom(c, "UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(pending.size()), pending.data());
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = win;
  event.type = atom(c, "_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 1;  // from an application
  event.data.data32[1] = *time;
  event.data.data32[2] = XCB_NONE;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

}  // namespace shell::qt
