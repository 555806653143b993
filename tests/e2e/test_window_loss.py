"""Another X client takes the window away: it destroys the window (XDestroyWindow, as `xdotool
windowclose` does), or it cuts the launcher's connection to the display (XKillClient, as `xdotool
windowkill` does), or it unmaps it. Either way the launcher ends as after a close, saving what it
can, or shows the window again at a second start, and a later start shows a window again."""

import json
import os
import subprocess
import time
import unittest

from Xlib import display as xdisplay

from harness import PageDriver, SessionTest, wait_for
from test_exit import RECALL, REMEMBER, STATE_FILE
from test_focus import wm_running
from xwin import close_until_exit


def destroy_window(display_name, window_id):
    d = xdisplay.Display(display_name)
    try:
        d.create_resource_object("window", int(window_id)).destroy()
        d.sync()
    finally:
        d.close()


def kill_client(display_name, window_id):
    subprocess.run(["xdotool", "windowkill", str(window_id)], env={**os.environ, "DISPLAY": display_name},
                   check=True, timeout=30)


class WindowLossTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)
        self.state = os.path.join(self.s.home, STATE_FILE)

    def with_window_manager(self):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.s.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (wm.terminate(), wm.wait(timeout=10)))
        wait_for(lambda: wm_running(self.s.display.name), 30, what="openbox running")

    def on_the_site(self, cookie):
        """A launcher on the site, with a cookie and a stored value set there a moment ago."""
        loads = len(self.s.site_loads())
        proc = self.s.start()
        window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) > loads, 60, what="launcher site load")
        self.assertIn(f"sesja={cookie}", self.driver.run(REMEMBER % (cookie, cookie)).get("result", ""))
        time.sleep(1)
        return proc, window

    def seen_at_the_next_start(self):
        loads = len(self.s.site_loads())
        again = self.s.start()
        window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) > loads, 60, what="launcher site load at the next start")
        seen = self.driver.run(RECALL)["result"]
        self.assertEqual(close_until_exit(self.s, again, window), 0)
        return seen

    def test_window_destroyed_by_another_client(self):
        for managed in (False, True):
            with self.subTest(window_manager=managed):
                if managed:
                    self.with_window_manager()
                if os.path.exists(self.state):
                    os.unlink(self.state)
                cookie = "zniszczone%d" % managed
                proc, window = self.on_the_site(cookie)
                destroy_window(self.s.display.name, window)
                code = proc.wait(timeout=60)
                self.assertEqual(code, 0, self.s.stderr_of(proc)[-1500:])
                with open(self.state) as f:
                    saved = json.load(f)["main"]
                self.assertEqual((saved["width"], saved["height"]), (1280, 800))
                self.assertTrue(saved["visible"])
                seen = self.seen_at_the_next_start()
                self.assertIn(f"sesja={cookie}", seen["cookie"])
                self.assertEqual(seen["storage"], cookie)

    def test_window_unmapped_by_another_client_comes_back_at_a_second_start(self):
        for managed in (False, True):
            with self.subTest(window_manager=managed):
                if managed:
                    self.with_window_manager()
                proc = self.s.start()
                window = self.s.main_window()
                d = xdisplay.Display(self.s.display.name)
                try:
                    d.create_resource_object("window", int(window)).unmap()
                    d.sync()
                finally:
                    d.close()
                wait_for(lambda: not self.s.display.windows("Quorvanta Launcher"), 30, what="the window unmapped")
                second = self.s.start()
                self.assertEqual(second.wait(timeout=60), 0, self.s.stderr_of(second)[-1500:])
                self.assertEqual(self.s.main_window(), window)
                self.assertEqual(close_until_exit(self.s, proc, window), 0)

    def test_display_connection_cut_by_another_client(self):
        proc, window = self.on_the_site("odciete")
        kill_client(self.s.display.name, window)
        code = proc.wait(timeout=60)
        err = self.s.stderr_of(proc)
        print(f"status {code}; standard error: {err[-600:]!r}", flush=True)
        self.assertNotEqual(code, 0, err[-1500:])
        self.assertNotIn("Segmentation", err)
        with open(self.state) as f:
            self.assertEqual(json.load(f)["main"]["width"], 1280)
        # The web engine cannot end without its display: what it had not written is lost.
        self.seen_at_the_next_start()


if __name__ == "__main__":
    unittest.main()
