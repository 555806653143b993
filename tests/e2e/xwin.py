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
    import os
    import subprocess
    import time
    deadline = time.monotonic() + timeout
    while True:
        # The process's own window as it stands now: the one given may be a window that has gone
        # (a predecessor's, or one the toolkit made anew).
        own = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name",
                              "^Quorvanta Launcher$"], env={**os.environ, "DISPLAY": session.display.name},
                             capture_output=True, text=True).stdout.split()
        if own:
            window = own[0]
        close_window(session.display.name, window)
        try:
            return proc.wait(timeout=3)
        except subprocess.TimeoutExpired as e:
            if time.monotonic() > deadline:
                raise AssertionError(f"still running {timeout} s after the first close of window {window} "
                                     f"(its windows now: {own}); its threads:\n"
                                     + "\n".join(threads_of(proc.pid))
                                     + "\nits standard error:\n" + session.stderr_of(proc)[-2000:]) from e


def threads_of(pid):
    """Each thread of a process: id, name, state and what it waits for in the kernel."""
    import os
    out = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            with open(base + "/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(base + "/wchan") as f:
                waits = f.read().strip()
        except OSError:
            continue
        out.append(f"{tid} {name} {state} {waits}")
    return out


def mapped_top_levels(display_name):
    """The viewable children of the root window, bottom first (the stacking order)."""
    d = display.Display(display_name)
    try:
        out = []
        for child in d.screen().root.query_tree().children:
            try:
                if child.get_attributes().map_state == X.IsViewable:
                    out.append(child.id)
            except Exception:  # gone meanwhile
                pass
        return out
    finally:
        d.close()


def input_focus(display_name):
    """The window holding the keyboard focus (an id), or None / PointerRoot (1)."""
    d = display.Display(display_name)
    try:
        focus = d.get_input_focus().focus
        return focus if isinstance(focus, int) else focus.id
    finally:
        d.close()


def is_within(display_name, window_id, top_id):
    """Whether the window is the top-level window or one of its descendants."""
    d = display.Display(display_name)
    try:
        win = d.create_resource_object("window", int(window_id))
        root = d.screen().root.id
        while win.id not in (int(top_id), root):
            win = win.query_tree().parent
        return win.id == int(top_id)
    finally:
        d.close()


class Cover:
    """A window of the test's own over the whole screen that takes the focus: what another
    program in front of the launcher would be."""

    def __init__(self, display_name):
        self.d = display.Display(display_name)
        screen = self.d.screen()
        self.win = screen.root.create_window(0, 0, screen.width_in_pixels, screen.height_in_pixels, 0,
                                             screen.root_depth, X.InputOutput, X.CopyFromParent,
                                             background_pixel=screen.white_pixel)
        self.win.map()
        self.id = self.win.id
        self.front()

    def front(self):
        self.win.configure(stack_mode=X.Above)
        self.win.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def close(self):
        self.win.destroy()
        self.d.close()


def touch(display_name, window_id):
    """Changes a property of the window, so that its program sees an event with a current server
    time. Without a window manager the server judges a focus request by its timestamp, and a
    program that saw no event since another took the focus would be refused; on a desktop the
    user's input events keep it current."""
    d = display.Display(display_name)
    try:
        win = d.create_resource_object("window", int(window_id))
        win.change_property(d.intern_atom("_QV_TEST_TOUCH"), d.intern_atom("CARDINAL"), 32, [1])
        d.sync()
    finally:
        d.close()


def window_icons(display_name, window_id):
    """The images of _NET_WM_ICON: a list of (width, height, pixels), each pixel 0xAARRGGBB."""
    d = display.Display(display_name)
    try:
        win = d.create_resource_object("window", int(window_id))
        prop = win.get_full_property(d.intern_atom("_NET_WM_ICON"), d.intern_atom("CARDINAL"))
        data = list(prop.value) if prop else []
    finally:
        d.close()
    icons = []
    while len(data) >= 2:
        w, h = data[0], data[1]
        if w * h > len(data) - 2:
            break
        icons.append((w, h, [p & 0xFFFFFFFF for p in data[2:2 + w * h]]))
        data = data[2 + w * h:]
    return icons
