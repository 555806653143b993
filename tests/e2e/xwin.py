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
