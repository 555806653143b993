"""The launcher as a user starts it: window "main", the update page, the launcher site, the URL
scheme registration, a second start, and the window state between runs."""

import fcntl
import json
import os
import socket
import subprocess
import time
import unittest

from harness import MANIFEST, PageDriver, SessionTest, exit_status, wait_for
from xwin import Cover, close_until_exit, mapped_top_levels, touch

IDENTIFIER = "com.quorvanta.launcher"
STATE_FILE = os.path.join(".config", IDENTIFIER, ".window-state.json")


def code(i):
    return f"{i:02x}" * 32


def login_link(code):
    return f"quorvanta-launcher://zaloguj?kod={code}"


def padded_link(code, size):
    link = login_link(code) + "&x="
    return link + "x" * (size - len(link))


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
        PageDriver(self.s.site)  # a site page that reports the login code events with its instance
        first = self.s.start()
        window = int(self.s.main_window())
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        name = self.s.display.name
        cover = Cover(name)
        self.addCleanup(cover.close)
        delivered = []
        cases = [
            ("the program alone", [], None),
            ("a login link", [login_link(code(1))], code(1)),
            ("a login link of 100 KB", [padded_link(code(2), 100_000)], code(2)),
            # One argument takes at most 128 KiB: a megabyte is a command line of several.
            ("a command line of 1 MB", [padded_link(code(3), 130_000)] + ["x" * 130_000] * 7, None),
        ]
        for what, args, expected in cases:
            with self.subTest(what):
                cover.front()
                wait_for(lambda: mapped_top_levels(name)[-1] == cover.id, 10, what="cover in front")
                touch(name, window)
                started = time.monotonic()
                second = self.s.start(*args)
                # It waits for the first copy's answer, which comes once the start is handled.
                self.assertEqual(second.wait(timeout=60), 0, self.s.stderr_of(second)[-500:])
                ended = time.monotonic() - started
                os.makedirs(os.path.dirname(self.s.artifact("")), exist_ok=True)
                with open(self.s.artifact("second-start-times.txt"), "a") as f:
                    f.write(f"{what}: {ended:.2f} s\n")
                self.assertEqual(self.s.stderr_of(second), "")
                wait_for(lambda: mapped_top_levels(name)[-1] == window, 30, what="window 'main' raised")
                if expected:
                    delivered.append(expected)
                    wait_for(lambda: len(self.s.site.events("aplikacja-kod")) == len(delivered), 30,
                             what="login code event")
                self.assertEqual([int(w) for w in self.s.display.windows("Quorvanta Launcher")], [window])
                self.assertIsNone(first.poll())
        self.assertEqual([(e["detail"], e["inst"]) for e in self.s.site.events("aplikacja-kod")],
                         [(c, site["inst"]) for c in delivered])
        # The second copies only handed their command lines over: they asked the update server nothing.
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


class SilentFirstCopy:
    """Holds the lock and listens under the launcher's names but takes nothing: a first copy that
    reads nothing and answers nothing while it lives."""

    def __init__(self, runtime):
        self.lock = open(os.path.join(runtime, IDENTIFIER + "-sim"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.sockets = []
        lock = os.fstat(self.lock.fileno())
        for address in (os.path.join(runtime, IDENTIFIER + "-sic"),
                        f"\0{IDENTIFIER}-sic-{os.getuid()}-{lock.st_dev}-{lock.st_ino}"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(address)
            s.listen(16)
            self.sockets.append(s)

    def close(self):
        for s in self.sockets:
            s.close()
        self.lock.close()


class SecondStartTest(SessionTest):
    def setUp(self):
        super().setUp()
        PageDriver(self.s.site)

    def test_first_copy_that_takes_nothing(self):
        silent = SilentFirstCopy(self.s.runtime)
        self.addCleanup(silent.close)
        for what, args in (("a login link", [login_link(code(9))]),
                           ("a login link of 100 KB", [padded_link(code(9), 100_000)])):
            with self.subTest(what):
                second = self.s.start(*args)
                rc = second.wait(timeout=120)
                self.assertNotEqual(rc, 0)
                self.assertIn(f"{IDENTIFIER}: the running copy takes no hand-off: this start's command line is lost",
                              self.s.stderr_of(second).splitlines())
        self.assertEqual(self.s.display.windows("Quorvanta Launcher"), [])

    def two_starts(self, runtime):
        """One launcher for two starts, the code of the second reaching the site."""
        first = self.s.start(XDG_RUNTIME_DIR=runtime)
        self.s.main_window()
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        second = self.s.start(login_link(code(5)), XDG_RUNTIME_DIR=runtime)
        rc = exit_status(self.s, second)
        self.assertEqual(rc, 0, self.s.stderr_of(second)[-500:])
        self.assertEqual(self.s.stderr_of(second), "")
        event = wait_for(lambda: self.s.site.events("aplikacja-kod"), 30, what="login code event")[0]
        self.assertEqual((event["detail"], event["inst"]), (code(5), site["inst"]))
        self.assertEqual(len(self.s.display.windows("Quorvanta Launcher")), 1)
        self.assertIsNone(first.poll())
        self.assertEqual(self.s.stderr_of(first).count("single instance"), 0)

    def test_directory_at_the_socket_path(self):
        os.makedirs(os.path.join(self.s.runtime, IDENTIFIER + "-sic", "x"))
        self.two_starts(self.s.runtime)

    def test_stale_file_at_the_socket_path(self):
        with open(os.path.join(self.s.runtime, IDENTIFIER + "-sic"), "w") as f:
            f.write("x")
        self.two_starts(self.s.runtime)

    def test_runtime_folder_too_long_for_a_socket_address(self):
        runtime = os.path.join(self.s.runtime, "k" * 120)
        os.makedirs(runtime, mode=0o700)
        self.two_starts(runtime)


if __name__ == "__main__":
    unittest.main()
