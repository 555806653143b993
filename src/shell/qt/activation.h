#pragma once
// Bringing a window forward for another process's start, as far as the window system allows it:
// a window manager that prevents focus stealing gives the focus to a request that carries the
// time of the user's action, or (on Wayland) an activation token.
#include <string>

class QWidget;

namespace shell::qt {

// For a second start to hand over: a startup id with the X server's current time
// ("<name>_TIME<time>"); empty off X11 or when the server cannot be asked.
std::string request_startup_id();

// Main thread: the token that activate() uses until it is replaced; empty for none.
void set_pending_activation(std::string token);

// Raises the window and asks for the focus, with the pending token when there is one.
void activate(QWidget& window);

}  // namespace shell::qt
