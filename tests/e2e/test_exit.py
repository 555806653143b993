"""Every way the launcher ends keeps what the user did: the site's cookie and local storage and the
window state reach the disk after a close and after SIGTERM, also while a download runs. Every
start survives the window-state file it finds, and a display that cannot be opened gives the
start-up failure report."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import (LAUNCHER, LAUNCHER_TEST, MANIFEST, SIGN, PageDriver, Session, SessionTest, digest,
                     pids_running, program_copy, wait_for)
from xwin import close_until_exit

STATE_FILE = os.path.join(".config", "com.quorvanta.launcher", ".window-state.json")
SCREEN = (1920, 1080)
# The whole launcher (its own process and the web engine's) after a start on the site is a few
# hundred MiB; the bad states of the past took several GiB.
MEMORY_CEILING = 1536 * 1024 * 1024

REMEMBER = """
document.cookie = "sesja=%s; max-age=86400; path=/; Secure";
localStorage.setItem("zapamietane", "%s");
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


# Signals as a desktop session's service manager, a terminal or an impatient user send them.
STORMS = {
    "SIGTERM and SIGHUP at once": [(signal.SIGTERM, 0), (signal.SIGHUP, 0)],
    "10 SIGTERM in 50 ms": [(signal.SIGTERM, 0.005)] * 10,
    "SIGINT twice": [(signal.SIGINT, 0.05), (signal.SIGINT, 0)],
}


class ExitKeepsDataTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)

    def remember_then(self, end, cookie="abc123", stored="tak"):
        """Sets a cookie and a local storage value, ends the launcher with end, and finds both at
        the next start. Values of their own for each end in one session."""
        loads = len(self.s.site_loads())
        proc = self.s.start()
        window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) > loads, 60, what="launcher site load")
        self.assertIn(f"sesja={cookie}", self.driver.run(REMEMBER % (cookie, stored)).get("result", ""))
        time.sleep(1)  # a user who logs in and closes right away
        self.assertEqual(end(proc, window), 0, self.s.stderr_of(proc)[-1500:])

        again = self.s.start()
        again_window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) >= loads + 2, 60, what="second launcher site load")
        seen = self.driver.run(RECALL)["result"]
        self.assertIn(f"sesja={cookie}", seen["cookie"])
        self.assertEqual(seen["storage"], stored)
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

    def test_later_signals_never_cut_the_end_short(self):
        state = os.path.join(self.s.home, STATE_FILE)
        for name, storm in STORMS.items():
            with self.subTest(storm=name):
                if os.path.exists(state):
                    os.unlink(state)

                def send_storm(proc, window):
                    started = time.monotonic()
                    for sig, pause in storm:
                        proc.send_signal(sig)
                        time.sleep(pause)
                    code = proc.wait(timeout=60)
                    print(f"{name}: status {code} after {time.monotonic() - started:.2f} s", flush=True)
                    with open(state) as f:
                        self.assertEqual(json.load(f)["main"]["width"], 1280)
                    return code

                token = "storm%d" % list(STORMS).index(name)
                self.remember_then(send_storm, cookie=token, stored=token)


def syscall_of(pid):
    """The number of the system call the process waits in, or None."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def takes_sigterm(pid):
    """Whether the process has a handler for SIGTERM."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(line for line in f if line.startswith("SigCgt:"))
        return bool(int(caught.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except (OSError, StopIteration, ValueError):
        return False


class EarlySignalTest(SessionTest):
    """An end asked for before the window exists ends at once, with 0."""

    def ends_with_zero(self, proc, since, what):
        code = proc.wait(timeout=30)
        print(f"{what}: status {code} after {time.monotonic() - since:.2f} s", flush=True)
        self.assertEqual(code, 0, self.s.stderr_of(proc)[-1500:])
        self.assertFalse(self.s.display.windows("Quorvanta Launcher"))

    def test_signal_when_the_manifest_request_arrives(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                procs, sent = [], []

                def answer():
                    if procs and not sent:
                        procs[0].send_signal(sig)
                        sent.append(time.monotonic())
                    return 200, {"Content-Type": "application/json"}, b"{}"

                self.s.updates.routes[MANIFEST] = answer
                procs.append(self.s.start())
                wait_for(lambda: sent, 60, what="the manifest request")
                self.ends_with_zero(procs[0], sent[0], f"{sig.name} at the manifest request")

    def test_signal_at_fixed_times_after_exec(self):
        for delay in (0.3, 0.8):
            with self.subTest(after=delay):
                proc = self.s.start()
                started = time.monotonic()
                # No program can take a signal while the dynamic loader still maps its libraries
                # (a few tens of ms, more on a loaded machine): the moment is the later of the two.
                wait_for(lambda: takes_sigterm(proc.pid), 30, step=0.001, what="the signal handler")
                time.sleep(max(0.0, started + delay - time.monotonic()))  # the moment is the point of the test
                sent = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                self.ends_with_zero(proc, sent, f"SIGTERM {delay * 1000:.0f} ms after exec")

    def test_signal_during_the_post_update_wait(self):
        folder = os.path.join(self.s.dir, "program")
        os.makedirs(folder)
        program = os.path.join(folder, "quorvanta-launcher")
        shutil.copy2(LAUNCHER, program)
        # The previous program still running from ".old": the clean-up waits for it.
        shutil.copy2("/bin/sleep", program + ".old")
        previous = subprocess.Popen([program + ".old", "60"])
        self.addCleanup(lambda: (previous.kill(), previous.wait()))
        proc = self.s.start("--po-aktualizacji", program=program)
        # In the clean-up's sleep between two attempts.
        wait_for(lambda: os.path.exists(f"/proc/{proc.pid}/exe") and
                 os.readlink(f"/proc/{proc.pid}/exe") == program and syscall_of(proc.pid) == 230, 30,
                 what="the post-update wait")
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.ends_with_zero(proc, sent, "SIGTERM during the post-update wait")


class ClosedLauncherStaysClosedTest(unittest.TestCase):
    """A release that arrives while the launcher ends is neither put in place nor started."""

    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        self.program = program_copy(self.s)
        self.folder = os.path.dirname(self.program)
        self.original = digest(self.program)
        with open(LAUNCHER_TEST, "rb") as f:
            self.release = f.read()
        self.manifest = subprocess.run(["/usr/bin/python3", SIGN, "--wersja", "1.0.4", "--url", "wydanie/nowy",
                                        "--plik", LAUNCHER_TEST], check=True, capture_output=True).stdout

    def requests_for(self, path):
        return [r for r in self.s.updates.recorder.snapshot() if r[1] == path]

    def assert_stays_closed(self, proc, ended):
        code = proc.wait(timeout=60)
        print(f"status {code} after {time.monotonic() - ended:.2f} s", flush=True)
        self.assertEqual(code, 0, self.s.stderr_of(proc)[-1500:])
        time.sleep(10)  # what came back would be up by now
        self.assertEqual(self.s.display.windows("Quorvanta Launcher"), [])
        running = {pid: open(f"/proc/{pid}/cmdline", "rb").read() for pid in pids_running(self.program)}
        self.assertEqual(running, {}, (sorted(os.listdir(self.folder)), self.s.stderr_of(proc)[-1500:],
                                       {pid: open(f"/proc/{pid}/stat").read().split()[3] for pid in running}, proc.pid))
        self.assertEqual(digest(self.program), self.original)
        self.assertEqual(sorted(os.listdir(self.folder)), [os.path.basename(self.program)], self.s.stderr_of(proc)[-1500:])

    def ends(self):
        return {
            "close": lambda proc, window: close_until_exit(self.s, proc, window),
            "SIGTERM": lambda proc, window: (proc.send_signal(signal.SIGTERM), proc.wait(timeout=60))[1],
        }

    def answer_once_ended(self, answer):
        """A route that answers only once the launcher has taken the end (its window is gone); a
        function that holds it back again, called before each start; and one that arms it, called
        right before each end."""
        armed, ended = threading.Event(), threading.Event()

        def gone():
            # Gone for a few looks in a row: one empty answer of a loaded X server is no end.
            for _ in range(3):
                if self.s.display.windows("Quorvanta Launcher"):
                    return False
                time.sleep(0.02)
            return True

        def watch():
            armed.wait()
            wait_for(gone, 90, step=0.02, what="the window gone")
            ended.set()

        def route():
            if not ended.wait(90):
                raise AssertionError("the launcher never took the end")
            return answer

        def hold():
            armed.clear()
            ended.clear()

        def arm():
            threading.Thread(target=watch, daemon=True).start()
            armed.set()
        return route, hold, arm

    def test_end_during_a_download_that_completes_inside_the_wait(self):
        JSON = {"Content-Type": "application/json"}
        self.s.updates.routes[MANIFEST] = (200, JSON, self.manifest)
        # The download completes right after the end began: inside the end's wait for the worker.
        route, hold, arm = self.answer_once_ended((200, {}, self.release))
        self.s.updates.routes["/pobierz/wydanie/nowy"] = route
        for name, end in self.ends().items():
            with self.subTest(end=name):
                hold()
                before = len(self.requests_for("/pobierz/wydanie/nowy"))
                proc = self.s.start(program=self.program)
                window = self.s.main_window(timeout=90)
                wait_for(lambda: len(self.requests_for("/pobierz/wydanie/nowy")) > before, 90, what="download request")
                ended = time.monotonic()
                arm()
                end(proc, window)
                self.assert_stays_closed(proc, ended)

    def test_end_on_the_update_page_before_the_manifest_answers(self):
        JSON = {"Content-Type": "application/json"}
        self.s.updates.routes["/pobierz/wydanie/nowy"] = (200, {}, self.release)
        route, hold, arm = self.answer_once_ended((200, JSON, self.manifest))
        self.s.updates.routes[MANIFEST] = route
        for name, end in self.ends().items():
            with self.subTest(end=name):
                hold()
                before = len(self.requests_for(MANIFEST))
                proc = self.s.start(program=self.program)
                window = self.s.main_window(timeout=90)
                wait_for(lambda: len(self.requests_for(MANIFEST)) > before, 90, what="the manifest request")
                ended = time.monotonic()
                arm()
                end(proc, window)
                self.assert_stays_closed(proc, ended)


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
        self.assert_start_up_report(s, s.start(DISPLAY=f":{number}"), f":{number}")

    def assert_start_up_report(self, session, proc, named):
        """The start-up report alone: its two lines, the second naming what could not be had."""
        code = proc.wait(timeout=60)
        lines = session.stderr_of(proc).splitlines()
        self.assertNotEqual(code, 0)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("thread 'main' failed at "), lines)
        self.assertTrue(lines[1].startswith("uruchomienie Quorvanta Launcher: "), lines)
        self.assertIn(named, lines[1])

    def test_toolkit_failure_at_start_up_gives_the_report(self):
        cases = {
            "unknown platform": ({"QT_QPA_PLATFORM": "nosuch"}, "nosuch"),
            "Wayland without a compositor": ({"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "qv-none-0"}, "wayland"),
        }
        for name, (env, named) in cases.items():
            with self.subTest(case=name):
                s = Session("toolkit-" + named)
                try:
                    self.assert_start_up_report(s, s.start(**env), f'"{named}"')
                finally:
                    s.close()


class ClosedStandardStreamsTest(SessionTest):
    """A start with standard streams closed gives them /dev/null: no file or socket of the
    launcher takes their numbers and receives its log lines."""

    def test_closed_streams_are_dev_null(self):
        for closed in ((2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                redirections = " ".join(f"{fd}<&-" if fd == 0 else f"{fd}>&-" for fd in closed)
                proc = subprocess.Popen(["/bin/sh", "-c", f'exec "$0" {redirections}', LAUNCHER], env=self.s.env(),
                                        cwd=self.s.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                proc.stderr_log = open(os.path.join(self.s.dir, f"stderr-{len(self.s.processes)}.log"), "w+b")
                self.s.processes.append(proc)
                window = self.s.main_window()
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{fd}"), "/dev/null")
                self.assertEqual(close_until_exit(self.s, proc, window), 0)


if __name__ == "__main__":
    unittest.main()
