"""The launcher as a user starts it: window "main", the update page, the launcher site, the URL
scheme registration, a second start, and the window state between runs."""

import json
import os
import subprocess
import time
import unittest

from harness import MANIFEST, SessionTest, wait_for
from xwin import close_until_exit

STATE_FILE = os.path.join(".config", "com.quorvanta.launcher", ".window-state.json")


class StartTest(SessionTest):
    def manifest_requests(self):
        return [r for r in self.s.updates.recorder.snapshot() if r[1] == MANIFEST]

    def close_and_wait(self, proc, window):
        self.assertEqual(close_until_exit(self.s, proc, window), 0)

    def test_first_start_shows_update_page_then_site(self):
        # The manifest answers only after a while, so the update page stays up for the screenshot.
        self.s.updates.routes["/wolno"] = (200, {}, b"{}", 5)
        proc = self.s.start(QUORVANTA_AKTUALIZACJA_URL=self.s.updates.url("/wolno"))
        window = self.s.main_window()
        geometry = self.s.display.geometry(window)
        self.assertEqual((geometry["Width"], geometry["Height"]), (1280, 800))
        time.sleep(1)
        self.s.display.screenshot(self.s.artifact("update-page.png"))
        self.assertIsNone(proc.poll())
        # However late the window came up on a loaded machine, the site is asked for only once the
        # manifest has been answered.
        asked = next(r[3] for r in self.s.updates.recorder.snapshot() if r[1] == "/wolno")
        self.assertTrue(all(r[3] >= asked + 5 for r in self.s.site.recorder.snapshot() if r[2] == "/"))
        proc.terminate()

    def test_empty_manifest_goes_to_site_with_description(self):
        proc = self.s.start()
        self.s.main_window()
        loads = wait_for(self.s.site_loads, 30, what="launcher site load")
        self.assertEqual(loads[0]["href"], "https://launcher.quorvanta.pl/")
        self.assertEqual(loads[0]["app"], {"wersja": "1.0.3", "platforma": "linux"})
        manifest = self.manifest_requests()
        self.assertEqual(len(manifest), 1)
        self.assertEqual(manifest[0][2].get("User-Agent"), "QuorvantaLauncher/1.0.3")
        self.assertEqual(manifest[0][2].get("Cache-Control"), "no-cache")
        time.sleep(1)
        self.s.display.screenshot(self.s.artifact("site.png"))
        self.assertNotIn("aktualizacja", self.s.stderr_of(proc))

    def test_scheme_registered_as_default_handler(self):
        self.s.start()
        self.s.main_window()
        env = self.s.env()
        desktop = wait_for(lambda: subprocess.run(
            ["xdg-mime", "query", "default", "x-scheme-handler/quorvanta-launcher"], env=env,
            capture_output=True, text=True).stdout.strip(), 10, what="xdg-mime default")
        path = os.path.join(env["XDG_DATA_HOME"], "applications", desktop)
        with open(path) as f:
            entry = f.read()
        self.assertIn("MimeType=x-scheme-handler/quorvanta-launcher;", entry)
        self.assertIn("Exec=", entry)
        self.assertIn(" %u", entry)

    def test_second_start_hands_over_and_ends(self):
        first = self.s.start()
        self.s.main_window()
        wait_for(lambda: self.manifest_requests(), 30, what="the first copy's manifest request")
        second = self.s.start()
        self.assertEqual(second.wait(timeout=15), 0)
        self.assertEqual(len(self.s.display.windows("Quorvanta Launcher")), 1)
        self.assertIsNone(first.poll())
        # The second copy only handed its command line over: it asked the update server nothing.
        self.assertEqual(len(self.manifest_requests()), 1)

    def test_window_state_written_at_exit_and_applied(self):
        proc = self.s.start()
        window = self.s.main_window()
        self.close_and_wait(proc, window)
        path = os.path.join(self.s.home, STATE_FILE)
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual(list(saved["main"].keys()),
                         ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                          "fullscreen"])
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1280, 800))
        saved["main"].update(width=1000, height=700, x=40, y=30)
        with open(path, "w") as f:
            json.dump(saved, f)
        proc = self.s.start()
        window = self.s.main_window()
        g = wait_for(lambda: (lambda g: g if (g["Width"], g["Height"]) == (1000, 700) else None)(
            self.s.display.geometry(window)), 10, what="restored size")
        self.assertEqual((g["Absolute upper-left X"], g["Absolute upper-left Y"]), (40, 30))
        self.close_and_wait(proc, window)


class BadInputTest(SessionTest):
    def test_damaged_window_state_is_replaced(self):
        path = os.path.join(self.s.home, STATE_FILE)
        os.makedirs(os.path.dirname(path))
        for damaged in (b"{not json", b'{"main": {"width": "wide"}}', b"[1,2]", b'{"main":{"width":-5}}'):
            with open(path, "wb") as f:
                f.write(damaged)
            proc = self.s.start()
            window = self.s.main_window()
            g = self.s.display.geometry(window)
            self.assertEqual((g["Width"], g["Height"]), (1280, 800), damaged)
            self.assertEqual(close_until_exit(self.s, proc, window), 0)
            with open(path) as f:
                self.assertEqual(json.load(f)["main"]["width"], 1280)

    def test_unwritable_config_folder(self):
        config = os.path.join(self.s.home, ".config")
        with open(config, "w") as f:
            f.write("a file where the folder should be")
        proc = self.s.start()
        window = self.s.main_window()
        self.assertEqual(close_until_exit(self.s, proc, window), 0)

    def test_without_runtime_dir(self):
        first = self.s.start(XDG_RUNTIME_DIR=None)
        self.s.main_window()
        second = self.s.start(XDG_RUNTIME_DIR=None)
        self.assertEqual(second.wait(timeout=15), 0)
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
