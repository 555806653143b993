"""A replacement caught in a slow flush of the disk, on each of its three routes (a second name,
a swap, two renames; the later ones forced by refusing the earlier ones' calls), while the user
ends the launcher or starts it again. The program path always holds a whole program, a closed
launcher stays closed, a second start takes nothing from the running copy, and the update's line
tells the truth."""

import os
import signal
import subprocess
import time
import unittest

from harness import LAUNCHER_TEST, digest, parent_of, pids_running, wait_for
from test_update import JSON, MANIFEST, UpdateTestBase, read

# strace's faults that force each route. The download names the new file with linkat, which
# stays allowed; the second name of the program is made with link.
ROUTES = {
    "second name": [],
    "swap": ["-e", "inject=link:error=EPERM"],
    "two renames": ["-e", "inject=link:error=EPERM", "-e", "inject=renameat2:error=EINVAL"],
}
DELAY = 4  # seconds each flush of the new file and of the folder takes
FSYNC = 74


def in_flush_of(pid, path):
    """Whether a thread of the process waits in a flush of the file at path."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
            if int(fields[0]) != FSYNC:
                continue
            if os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == path:
                return True
        except (OSError, ValueError, IndexError):
            pass
    return False


@unittest.skipUnless(subprocess.run(["strace", "-V"], capture_output=True).returncode == 0, "no strace")
class InterruptedReplacementTest(UpdateTestBase):
    def start_traced(self, route):
        """The launcher under strace: the route's faults, and each flush of the new file and of the
        program's folder made slow. Its own process, and strace's."""
        folder = os.path.dirname(self.program)
        # The same program with bytes of its own at the end, so that the new one can be told apart.
        release = read(LAUNCHER_TEST) + b"\0quorvanta 1.0.4\n"
        path = self.release_file("release.bin", release)
        self.s.updates.routes["/pobierz/plik"] = (200, {}, release)
        answers = [(200, JSON, self.manifest("1.0.4", self.s.updates.url("/pobierz/plik"), path))]
        self.s.updates.routes[MANIFEST] = lambda: answers.pop(0) if answers else (200, JSON, b"{}")
        traced = [a for p in (self.program, self.new, self.old, folder) for a in ("-P", p)]
        tracer = self.s.start("-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                              "trace=fsync,link,linkat,rename,renameat2", *traced, *ROUTES[route],
                              "-e", f"inject=fsync:delay_enter={DELAY * 1000000}", self.program,
                              program="/usr/bin/strace")
        launcher = wait_for(lambda: next((p for p in pids_running(self.program) if parent_of(p) == tracer.pid), None),
                            60, what="the launcher under strace")
        self.addCleanup(self.kill_programs)
        return tracer, launcher, digest(path)

    def fresh_install(self):
        """The program as installed, nothing beside it, no copy of it running."""
        self.kill_programs()
        wait_for(lambda: not pids_running(self.program), 30, what="no launcher left")
        for leftover in (self.old, self.new):
            if os.path.exists(leftover):
                os.unlink(leftover)
        if digest(self.program) != self.original:
            os.unlink(self.program)
            subprocess.run(["cp", "-p", LAUNCHER_TEST, self.program], check=True)
        self.s.offer_nothing_newer()

    def kill_programs(self):
        for pid in pids_running(self.program):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def started_programs(self, first):
        others = [p for p in pids_running(self.program) if p != first]
        return [p for p in others if parent_of(p) not in others]

    def cases(self):
        """Each route with each slow flush: the step, and the file whose flush it is."""
        folder = os.path.dirname(self.program)
        return [(route, step, path) for route in ROUTES for step, path in (("sync .new", self.new), ("sync folder", folder))]

    def caught_in_flush(self, route, path):
        """A fresh install updating under strace on the route, caught inside the flush of path."""
        self.fresh_install()
        tracer, launcher, new_digest = self.start_traced(route)
        wait_for(lambda: in_flush_of(launcher, path), 120, step=0.02, what=f"the flush of {path}")
        return tracer, launcher, new_digest

    def test_end_inside_each_slow_flush(self):
        for route, step, path in self.cases():
            with self.subTest(route=route, step=step):
                tracer, launcher, new_digest = self.caught_in_flush(route, path)
                os.kill(launcher, signal.SIGTERM)
                code = tracer.wait(timeout=120)
                err = self.s.stderr_of(tracer)
                self.assertEqual(code, 0, err[-1500:])
                self.assertEqual(self.update_lines(tracer), [])
                # Before the names change nothing changes; once they change, they are finished.
                expected = self.original if step == "sync .new" else new_digest
                self.assertEqual(digest(self.program), expected)
                self.assertTrue(os.access(self.program, os.X_OK))
                if step == "sync folder":
                    self.assertEqual(digest(self.old), self.original)
                time.sleep(2)
                self.assertEqual(pids_running(self.program), [], "a closed launcher came back")
                # The next start runs whatever is there, and cleans up after it.
                self.s.offer_nothing_newer()
                again = self.s.start(program=self.program)
                self.s.main_window(timeout=90)
                again.send_signal(signal.SIGTERM)
                self.assertEqual(again.wait(timeout=60), 0)
                self.assertFalse(os.path.exists(self.new))

    def test_second_start_inside_each_slow_flush(self):
        for route, step, path in self.cases():
            with self.subTest(route=route, step=step):
                tracer, launcher, new_digest = self.caught_in_flush(route, path)
                second = self.s.start(program=self.program)
                self.assertEqual(second.wait(timeout=60), 0, self.s.stderr_of(second)[-1500:])
                # The running copy finishes its update: the new program in place, started.
                self.wait_for_end(launcher)
                self.assertEqual(self.update_lines(tracer), [])
                self.assertEqual(digest(self.program), new_digest)
                wait_for(lambda: self.started_programs(launcher), 60, what="the new program started")

    def wait_for_end(self, pid):
        def ended():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True
        wait_for(ended, 120, what="the first copy's end")


if __name__ == "__main__":
    unittest.main()
