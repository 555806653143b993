"""Every way the launcher ends keeps what the user did: the site's cookie and local storage and the
window state reach the disk after a close and after SIGTERM, also while a download runs. Every
start survives the window-state file it finds, and a display that cannot be opened gives the
start-up failure report."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import LAUNCHER_TEST, MANIFEST, ROOT, PageDriver, Session, SessionTest, wait_for
from xwin import close_until_exit

STATE_FILE = os.path.join(".config", "com.quorvanta.launcher", ".window-state.json")
SCREEN = (1920, 1080)
SIGN = os.path.join(ROOT, "..", "fixtures", "podpisz.py")
# The whole launcher (its own process and the web engine's) after a start on the site is a few
# hundred MiB; the bad states of the past took several GiB.
MEMORY_CEILING = 1536 * 1024 * 1024

REMEMBER = """
document.cookie = "sesja=abc123; max-age=86400; path=/; Secure";
localStorage.setItem("zapamietane", "tak");
return document.cookie;
"""
RECALL = "return {cookie: document.cookie, storage: localStorage.getItem('zapamietane')};"


def group_memory(pgid):
    """Resident memory of every process in the group, in bytes."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[2]) != pgid:
                    continue
            with open(f"/proc/{entry}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except (OSError, ValueError, IndexError):
            pass
    return total


class ExitKeepsDataTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)

    def remember_then(self, end):
        proc = self.s.start()
        window = self.s.main_window()
        wait_for(self.s.site_loads, 60, what="launcher site load")
        self.assertIn("sesja=abc123", self.driver.run(REMEMBER).get("result", ""))
        time.sleep(1)  # a user who logs in and closes right away
        self.assertEqual(end(proc, window), 0, self.s.stderr_of(proc)[-1500:])

        again = self.s.start()
        again_window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) >= 2, 60, what="second launcher site load")
        seen = self.driver.run(RECALL)["result"]
        self.assertIn("sesja=abc123", seen["cookie"])
        self.assertEqual(seen["storage"], "tak")
        self.assertEqual(close_until_exit(self.s, again, again_window), 0)

    def test_cookie_and_storage_survive_a_quick_close(self):
        self.remember_then(lambda proc, window: close_until_exit(self.s, proc, window))

    def test_cookie_and_storage_survive_sigterm(self):
        state = os.path.join(self.s.home, STATE_FILE)

        def terminate(proc, window):
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=60)
            with open(state) as f:
                saved = json.load(f)["main"]
            self.assertEqual((saved["width"], saved["height"]), (1280, 800))
            self.assertTrue(saved["visible"])
            return code

        self.remember_then(terminate)

    def test_sigint_and_sighup_end_with_zero_and_save_the_state(self):
        state = os.path.join(self.s.home, STATE_FILE)
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if os.path.exists(state):
                    os.unlink(state)
                proc = self.s.start()
                self.s.main_window()
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=60), 0, self.s.stderr_of(proc)[-1500:])
                self.assertTrue(os.path.isfile(state))


class ExitDuringDownloadTest(unittest.TestCase):
    """A download that never finishes holds the worker; the end waits for it only briefly."""

    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        manifest = subprocess.run(["/usr/bin/python3", SIGN, "--wersja", "1.0.4", "--url", "wydanie/nowy",
                                   "--plik", LAUNCHER_TEST], check=True, capture_output=True).stdout
        self.s.updates.routes[MANIFEST] = (200, {"Content-Type": "application/json"}, manifest)
        self.s.updates.routes["/pobierz/wydanie/nowy"] = (200, {}, b"x", 600)

    def test_end_during_a_download(self):
        state = os.path.join(self.s.home, STATE_FILE)
        ends = {
            "close": lambda proc, window: close_until_exit(self.s, proc, window),
            "SIGTERM": lambda proc, window: (proc.send_signal(signal.SIGTERM), proc.wait(timeout=60))[1],
        }
        for name, end in ends.items():
            with self.subTest(end=name):
                if os.path.exists(state):
                    os.unlink(state)
                before = len([r for r in self.s.updates.recorder.snapshot() if r[1] == "/pobierz/wydanie/nowy"])
                proc = self.s.start(program=LAUNCHER_TEST)
                window = self.s.main_window(timeout=90)
                wait_for(lambda: len([r for r in self.s.updates.recorder.snapshot()
                                      if r[1] == "/pobierz/wydanie/nowy"]) > before, 90, what="download request")
                self.assertEqual(end(proc, window), 0, self.s.stderr_of(proc)[-1500:])
                with open(state) as f:
                    self.assertEqual(json.load(f)["main"]["width"], 1280)


def state_with(**members):
    entry = {"width": 1280, "height": 800, "x": 100, "y": 100, "prev_x": 100, "prev_y": 100,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    entry.update(members)
    return json.dumps({"main": entry}).encode()


def plant_text(text):
    def plant(path):
        with open(path, "wb") as f:
            f.write(text)
    return plant


def plant_fifo(path):
    os.mkfifo(path)


def plant_zero_link(path):
    os.symlink("/dev/zero", path)


def plant_large(path):
    with open(path, "wb") as f:
        f.write(b'{"main": {"width": 1000, "height": 700, "pad": "')
        f.write(b"x" * (50 * 1024 * 1024))
        f.write(b'"}}')


class BadWindowStateTest(unittest.TestCase):
    CASES = {
        "65536x65536": plant_text(state_with(width=65536, height=65536)),
        "negative sizes": plant_text(state_with(width=-1280, height=-800)),
        "16000x16000": plant_text(state_with(width=16000, height=16000)),
        "position 2^31-1": plant_text(state_with(x=2**31 - 1, y=2**31 - 1, prev_x=2**31 - 1, prev_y=2**31 - 1)),
        "width 1e9": plant_text(state_with(width=1e9)),
        "width 1000000000": plant_text(state_with(width=1000000000)),
        "hidden": plant_text(state_with(visible=False)),
        "fifo": plant_fifo,
        "link to /dev/zero": plant_zero_link,
        "50 MB": plant_large,
    }

    def test_every_start_shows_the_window_on_screen(self):
        display = None
        for name, plant in self.CASES.items():
            with self.subTest(state=name):
                s = Session("bad-state-" + name.replace(" ", "-").replace("/", "-"), display=display)
                display = s.display if display is None else display
                try:
                    s.offer_nothing_newer()
                    path = os.path.join(s.home, STATE_FILE)
                    os.makedirs(os.path.dirname(path))
                    plant(path)
                    proc = s.start()
                    window = s.main_window(timeout=30)
                    wait_for(s.site_loads, 60, what="launcher site load")
                    g = s.display.geometry(window)
                    x, y = g["Absolute upper-left X"], g["Absolute upper-left Y"]
                    self.assertTrue(900 <= g["Width"] <= SCREEN[0] and 600 <= g["Height"] <= SCREEN[1], g)
                    self.assertTrue(0 <= x < SCREEN[0] and 0 <= y < SCREEN[1], g)
                    self.assertLess(group_memory(proc.pid), MEMORY_CEILING)
                    self.assertIsNone(proc.poll())
                    self.assertEqual(close_until_exit(s, proc, window), 0, s.stderr_of(proc)[-1500:])
                    # Replaced by the state this run ended with.
                    self.assertTrue(os.path.isfile(path) and not os.path.islink(path))
                    with open(path) as f:
                        saved = json.load(f)["main"]
                    self.assertEqual((saved["width"], saved["height"]), (g["Width"], g["Height"]))
                    self.assertTrue(saved["visible"])
                finally:
                    s.own_display = False
                    s.close()
        if display:
            display.close()

    def test_temporary_file_of_an_interrupted_write_goes_at_the_next_write(self):
        s = Session("stale-temp")
        self.addCleanup(s.close)
        s.offer_nothing_newer()
        folder = os.path.dirname(os.path.join(s.home, STATE_FILE))
        os.makedirs(folder)
        # A pid that is not running: the writer that left it was killed.
        stale = os.path.join(folder, ".window-state.json.tmp-%d" % (2**22 + 12345))
        with open(stale, "w") as f:
            f.write('{"main": {')
        proc = s.start()
        window = s.main_window()
        self.assertEqual(close_until_exit(s, proc, window), 0)
        self.assertEqual(sorted(os.listdir(folder)), [".window-state.json"])


class UnreachableDisplayTest(unittest.TestCase):
    def test_start_up_failure_report(self):
        s = Session("no-display")
        self.addCleanup(s.close)
        number = next(n for n in range(987, 1100) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        proc = s.start(DISPLAY=f":{number}")
        code = proc.wait(timeout=60)
        lines = s.stderr_of(proc).splitlines()
        self.assertNotEqual(code, 0)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("thread 'main' failed at "), lines)
        self.assertTrue(lines[1].startswith("uruchomienie Quorvanta Launcher: "), lines)
        self.assertIn(f":{number}", lines[1])


if __name__ == "__main__":
    unittest.main()
