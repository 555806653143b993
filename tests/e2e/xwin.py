"""Asks a window to close the way a window manager does (WM_DELETE_WINDOW)."""

from Xlib import X, display, protocol


def close_window(display_name, window_id):
    d = display.Display(display_name)
    try:
        win = d.create_resource_object("window", int(window_id))
        wm_protocols = d.intern_atom("WM_PROTOCOLS")
        wm_delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=win, client_type=wm_protocols,
                                             data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
        d.flush()
    finally:
        d.close()


def close_until_exit(session, proc, window, timeout=30):
    """Closes the window like a window manager would, again every few seconds while the program
    has not yet taken the request (a request sent while the window is still being mapped is lost)."""
    import subprocess
    import time
    deadline = time.monotonic() + timeout
    while True:
        close_window(session.display.name, window)
        try:
            return proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            if time.monotonic() > deadline:
                raise
