"""An end on a slow disk (a busy spinning disk, a network home folder): every flush takes seconds,
and the end takes as long as it needs. The login and the window state are kept, and the status
says all went well."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import PageDriver, SessionTest, wait_for
from test_exit import RECALL, REMEMBER, STATE_FILE
from xwin import close_until_exit

DELAY = 3  # seconds each flush takes


def traced(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.startswith("TracerPid:") and line.split()[1] != "0" for line in f)
    except OSError:
        return False


@unittest.skipUnless(subprocess.run(["strace", "-V"], capture_output=True).returncode == 0, "no strace")
class SlowDiskTest(SessionTest):
    def test_sigterm_while_every_flush_is_slow(self):
        driver = PageDriver(self.s.site)
        state = os.path.join(self.s.home, STATE_FILE)
        proc = self.s.start()
        self.s.main_window()
        wait_for(self.s.site_loads, 60, what="launcher site load")
        self.assertIn("sesja=wolny", driver.run(REMEMBER % ("wolny", "wolny")).get("result", ""))
        time.sleep(1)
        # Every thread of the launcher, and whatever it starts, from now on.
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(proc.pid), "-e",
                                   "trace=fsync,fdatasync", "-e",
                                   f"inject=fsync,fdatasync:delay_enter={DELAY * 1000000}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        wait_for(lambda: all(traced(f"{proc.pid}/task/{t}") for t in os.listdir(f"/proc/{proc.pid}/task")), 30,
                 what="every thread traced")
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=150)
        print(f"the end took {time.monotonic() - started:.1f} s", flush=True)
        tracer.wait(timeout=30)
        self.assertEqual(code, 0, self.s.stderr_of(proc)[-1500:])
        with open(state) as f:
            self.assertEqual(json.load(f)["main"]["width"], 1280)

        loads = len(self.s.site_loads())
        again = self.s.start()
        window = self.s.main_window()
        wait_for(lambda: len(self.s.site_loads()) > loads, 60, what="launcher site load at the next start")
        seen = driver.run(RECALL)["result"]
        self.assertIn("sesja=wolny", seen["cookie"])
        self.assertEqual(seen["storage"], "wolny")
        self.assertEqual(close_until_exit(self.s, again, window), 0)


if __name__ == "__main__":
    unittest.main()
