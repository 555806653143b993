"""Under a real window manager that prevents focus stealing (openbox), a second start with a
login link brings window "main" to the front with the focus, over another program's window."""

import os
import subprocess
import unittest

from Xlib import X, Xatom, display

from harness import PageDriver, SessionTest, wait_for

CODE = "0123456789abcdef" * 4


def active_window(display_name):
    """_NET_ACTIVE_WINDOW of the root window, as the window manager keeps it; None when unset."""
    d = display.Display(display_name)
    try:
        prop = d.screen().root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return prop.value[0] if prop and prop.value else None
    finally:
        d.close()


def wm_running(display_name):
    d = display.Display(display_name)
    try:
        return d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), Xatom.WINDOW) is not None
    finally:
        d.close()


class OtherProgram:
    """A plain top-level window of another program, managed by the window manager."""

    def __init__(self, display_name):
        self.d = display.Display(display_name)
        screen = self.d.screen()
        self.win = screen.root.create_window(0, 0, 1600, 1000, 0, screen.root_depth, X.InputOutput,
                                             X.CopyFromParent, background_pixel=screen.white_pixel,
                                             event_mask=X.KeyPressMask | X.FocusChangeMask)
        self.win.set_wm_name("inny program")
        self.win.map()
        self.d.sync()
        self.id = self.win.id

    def close(self):
        self.win.destroy()
        self.d.close()


class FocusTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)
        name = self.s.display.name
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.s.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (self.wm.terminate(), self.wm.wait(timeout=10)))
        wait_for(lambda: wm_running(name), 30, what="openbox running")

    def activate(self, window):
        """What a user's click does: the window manager activates the window (a pager's request)."""
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], env=self.s.env(), check=True,
                       timeout=30)

    def test_second_start_brings_main_window_forward(self):
        name = self.s.display.name
        first = self.s.start()
        window = int(self.s.main_window())
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        other = OtherProgram(name)
        self.addCleanup(other.close)
        wait_for(lambda: self.s.display.windows("inny program"), 30, what="the other window mapped")
        self.activate(other.id)
        wait_for(lambda: active_window(name) == other.id, 30, what="the other window active")

        second = self.s.start(f"quorvanta-launcher://zaloguj?kod={CODE}")
        self.assertEqual(second.wait(timeout=60), 0)
        wait_for(lambda: active_window(name) == window, 30, what="window 'main' active")
        self.s.display.screenshot(self.s.artifact("main-in-front.png"))
        event = wait_for(lambda: self.s.site.events("aplikacja-kod"), 30, what="login code event")[0]
        self.assertEqual((event["detail"], event["inst"]), (CODE, site["inst"]))
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
