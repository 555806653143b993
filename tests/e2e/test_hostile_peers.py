"""Another local user who floods the launcher's abstract name keeps neither a second start from
handing over nor the launcher from ending in order; and a second start's status is the truth
about its hand-off, however late the first copy gets to it."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import PageDriver, SessionTest, exit_status, wait_for

IDENTIFIER = "com.quorvanta.launcher"
STATE_FILE = os.path.join(".config", IDENTIFIER, ".window-state.json")
NOBODY = "65534"

# Connects and closes as fast as it can; says "c" once, after its first connection.
FLOODER = r"""
import os, socket, sys
name = "\0" + sys.argv[1]
told = False
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(name)
        if not told:
            os.write(1, b"c")
            told = True
    except OSError:
        pass
    s.close()
"""


def code(i):
    return f"{i:02x}" * 32


def login_link(code):
    return f"quorvanta-launcher://zaloguj?kod={code}"


def listening_abstract_names():
    """The abstract names that sockets listen on, as /proc/net/unix shows them to every user."""
    names = set()
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            # Flags 00010000: listening.
            if len(fields) >= 8 and int(fields[3], 16) & 0x10000 and fields[7].startswith("@"):
                names.add(fields[7][1:])
    return names


@unittest.skipUnless(os.geteuid() == 0, "acting as another user (uid 65534) needs root")
@unittest.skipUnless(shutil.which("setpriv"), "setpriv (util-linux) is missing")
class HostilePeersTest(SessionTest):
    def setUp(self):
        super().setUp()
        PageDriver(self.s.site)

    def launcher_name(self):
        """The first copy's abstract name, found where another user finds it."""
        lock = os.stat(os.path.join(self.s.runtime, IDENTIFIER + "-sim"))
        name = f"{IDENTIFIER}-sic-{os.getuid()}-{lock.st_dev}-{lock.st_ino}"
        wait_for(lambda: name in listening_abstract_names(), 30, what="the launcher's name in /proc/net/unix")
        return name

    def flood(self, name, processes=4):
        """Connect-and-close loops on the name as uid 65534, each connecting already."""
        floods = []

        def stop():
            for p in floods:
                if p.poll() is None:
                    p.kill()
                p.wait()
                p.stdout.close()
        self.addCleanup(stop)
        for _ in range(processes):
            floods.append(subprocess.Popen(
                ["setpriv", "--reuid", NOBODY, "--regid", NOBODY, "--clear-groups", sys.executable, "-c", FLOODER,
                 name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/", start_new_session=True))
        for p in floods:
            ready, _, _ = select.select([p.stdout], [], [], 60)
            self.assertTrue(ready and p.stdout.read(1) == b"c", "a flooder never connected")
        return stop

    def first_copy_on_the_site(self):
        first = self.s.start()
        self.s.main_window()
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        return first, site

    def codes_at_the_site(self):
        return [e["detail"] for e in self.s.site.events("aplikacja-kod")]

    def test_flood_of_another_user_keeps_neither_hand_off_nor_end_from_working(self):
        first, site = self.first_copy_on_the_site()
        self.flood(self.launcher_name())

        started = time.monotonic()
        second = self.s.start(login_link(code(7)))
        rc = exit_status(self.s, second)
        os.makedirs(os.path.dirname(self.s.artifact("")), exist_ok=True)
        with open(self.s.artifact("second-start-time.txt"), "w") as f:
            f.write(f"{time.monotonic() - started:.2f} s\n")
        self.assertEqual(rc, 0, self.s.stderr_of(second)[-500:])
        self.assertEqual(self.s.stderr_of(second), "")
        event = wait_for(lambda: self.s.site.events("aplikacja-kod"), 30, what="login code event")[0]
        self.assertEqual((event["detail"], event["inst"]), (code(7), site["inst"]))

        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=60), 0, self.s.stderr_of(first)[-1500:])
        with open(os.path.join(self.s.home, STATE_FILE)) as f:
            saved = json.load(f)["main"]
        self.assertEqual((saved["width"], saved["height"]), (1280, 800))
        self.assertTrue(saved["visible"])

    def test_status_of_a_start_handed_to_a_stopped_first_copy_is_the_truth(self):
        first, site = self.first_copy_on_the_site()
        os.kill(first.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            second = self.s.start(login_link(code(8)))
            rc = exit_status(self.s, second)
            time.sleep(max(0.0, 20 - (time.monotonic() - stopped)))
        finally:
            os.kill(first.pid, signal.SIGCONT)

        # A later start goes through the same socket after it: once its code is at the site, the
        # stopped start's would be too.
        later = self.s.start(login_link(code(9)))
        self.assertEqual(later.wait(timeout=60), 0, self.s.stderr_of(later)[-500:])
        wait_for(lambda: code(9) in self.codes_at_the_site(), 30, what="the later start's code")
        delivered = code(8) in self.codes_at_the_site()
        self.assertEqual(delivered, rc == 0, f"status {rc}, code at the site: {delivered}; "
                         + self.s.stderr_of(second)[-500:])
        if rc != 0:
            self.assertIn(f"{IDENTIFIER}: the running copy takes no hand-off: this start's command line is lost",
                          self.s.stderr_of(second).splitlines())
        self.assertEqual({e["inst"] for e in self.s.site.events("aplikacja-kod")}, {site["inst"]})
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
