"""The self-update as it runs at a start: a signed newer release replaces the program file and
the new program takes over; a replacement that fails leaves the running program in place with one
line on the standard error stream; nothing newer, or a bad signature, sends the window to the
launcher site. Each test runs its own copy of the test build in a folder of its own."""

import errno
import hashlib
import http.server
import os
import ssl
import subprocess
import threading
import time
import unittest

from harness import LAUNCHER_TEST, MANIFEST, SIGN, Session, digest, parent_of, pids_running, program_copy, wait_for
JSON = {"Content-Type": "application/json"}
SITE = "https://launcher.quorvanta.pl/"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def os_error(code):
    return f"{os.strerror(code)} (os error {code})"


class UpdateTestBase(unittest.TestCase):
    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        self.program = program_copy(self.s)
        self.old, self.new = self.program + ".old", self.program + ".new"
        self.original = digest(self.program)

    def manifest(self, wersja, url, release, key=None, platform=None):
        """A manifest signed over release (a file path), by the test key unless key is given."""
        args = ["/usr/bin/python3", SIGN, "--wersja", wersja, "--url", url, "--plik", release]
        if key:
            args += ["--klucz", key]
        if platform:
            args += ["--platforma", platform]
        return subprocess.run(args, check=True, capture_output=True).stdout

    def release_file(self, name, content):
        path = os.path.join(self.s.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def serve_manifest(self, body):
        self.s.updates.routes[MANIFEST] = (200, JSON, body)

    def requests_for(self, path):
        return [r for r in self.s.updates.recorder.snapshot() if r[1] == path]

    def status_line(self, session, window):
        """The pixels of the update page's status text (below the moving bar), as raw RGB."""
        shot = session.display.screenshot(session.artifact(f"status-{time.monotonic_ns()}.png"))
        g = session.display.geometry(window)
        x, y = g["Absolute upper-left X"] + 340, g["Absolute upper-left Y"] + 462
        return subprocess.run(["convert", shot, "-crop", f"600x36+{x}+{y}", "+repage", "rgb:-"],
                              check=True, capture_output=True).stdout

    def checking_status_line(self):
        """The status text of an update page still waiting for its manifest, in a start of its own."""
        checking = Session(self.s.name + "-checking", display=self.s.display)
        try:
            checking.offer_nothing_newer(delay=60)
            checking.start(program=LAUNCHER_TEST)
            window = checking.main_window(timeout=90)
            time.sleep(2)
            return self.status_line(checking, window)
        finally:
            checking.close()
            wait_for(lambda: not self.s.display.windows("Quorvanta Launcher"), 30, what="the checking window gone")

    def update_lines(self, proc):
        return [line for line in self.s.stderr_of(proc).splitlines() if line.startswith("aktualizacja")]

    def site_load(self, count=1):
        loads = wait_for(lambda: len(self.s.site_loads()) >= count and self.s.site_loads(), 90,
                         what="launcher site load")
        self.assertEqual([load["href"] for load in loads], [SITE] * count)
        return loads

    def assert_program_in_place(self):
        self.assertEqual(digest(self.program), self.original)
        self.assertTrue(os.access(self.program, os.X_OK))

    def assert_program_still_runs(self, first):
        """A second start of the program file hands its command line to the first copy and ends."""
        second = self.s.start(program=self.program)
        self.assertEqual(second.wait(timeout=90), 0, self.s.stderr_of(second)[-1500:])
        self.assertIsNone(first.poll())


class NewerReleaseTest(UpdateTestBase):
    def test_swaps_program_file_and_restarts(self):
        release = read(LAUNCHER_TEST)
        checking = self.checking_status_line()
        # The old process is offered 1.0.4 at once, long before its update page exists; the
        # restarted one then checks again and finds nothing.
        answers = [(200, JSON, self.manifest("1.0.4", "wydanie/quorvanta-launcher-test", LAUNCHER_TEST))]
        self.s.updates.routes[MANIFEST] = lambda: answers.pop(0) if answers else (200, JSON, b"{}")
        # The download answers only once the update page has been looked at, so the page shows
        # the version for the screenshot however slow the machine is.
        looked_at = threading.Event()
        self.s.updates.routes["/pobierz/wydanie/quorvanta-launcher-test"] = (
            lambda: (looked_at.wait(120), (200, {}, release))[1])
        previous = os.stat(self.program)
        previous_fd = os.open(self.program, os.O_RDONLY)  # follows the previous file wherever it goes
        self.addCleanup(os.close, previous_fd)

        # The program path names a whole program file at every instant of the update.
        missing, watching = [], threading.Event()

        def watch():
            while not watching.is_set():
                try:
                    st = os.stat(self.program)
                    if st.st_size not in (previous.st_size, len(release)) or not st.st_mode & 0o100:
                        missing.append(f"size {st.st_size} mode {st.st_mode:o}")
                except FileNotFoundError:
                    missing.append("no file")
                time.sleep(0.001)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()

        proc = self.s.start(program=self.program)
        window = self.s.main_window(timeout=90)
        wait_for(lambda: self.requests_for("/pobierz/wydanie/quorvanta-launcher-test"), 90, what="download request")
        time.sleep(2)  # the page's own transition to the version
        self.s.display.screenshot(self.s.artifact("update-page-1.0.4.png"))
        # The page no longer says it is checking: the version reached it.
        downloading = self.status_line(self.s, window)
        self.assertTrue(any(downloading), "the status line is empty")
        self.assertTrue(downloading != checking, "the update page still says it is checking")
        looked_at.set()

        def old_file():
            try:
                return os.stat(self.old)
            except FileNotFoundError:
                return None
        # The previous file is at ".old" from the swap until the new process deletes it, which it
        # can only do once the old process has ended.
        at_old = wait_for(old_file, 90, step=0.005, what="previous program file at .old")
        self.assertEqual(at_old.st_ino, previous.st_ino)
        # The previous file keeps its name until the new one takes it in one rename.
        wait_for(lambda: os.stat(self.program).st_ino != previous.st_ino, 10, step=0.005,
                 what="new program file in place")
        self.assertEqual(digest(self.program), hashlib.sha256(release).hexdigest())
        self.assertEqual(os.stat(self.program).st_mode & 0o7777, 0o755)

        def new_programs():
            # A child that a program has just spawned shows the program's file until it runs its
            # own: only processes whose parent is not one of them count.
            others = [p for p in pids_running(self.program) if p != proc.pid]
            return [p for p in others if parent_of(p) not in others]
        restarted = wait_for(new_programs, 30, what="the new program's process")
        self.assertEqual(len(restarted), 1, restarted)
        with open(f"/proc/{restarted[0]}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [self.program.encode(), b"--po-aktualizacji"])

        self.assertEqual(proc.wait(timeout=90), 0)
        ended = time.monotonic()
        # The old process asked for no site: nothing was tunnelled to it before the process ended.
        self.assertEqual([t for t in self.s.site.tunnels.snapshot() if t[2] < ended], [])

        wait_for(lambda: old_file() is None, 30, what=".old deleted by the new process")
        watching.set()
        watcher.join()
        self.assertEqual(missing, [])
        self.assertEqual(os.fstat(previous_fd).st_nlink, 0)  # deleted, not moved on elsewhere
        self.assertFalse(os.path.exists(self.new))

        # The new process checks again, is offered nothing and goes to the site, once.
        self.site_load()
        self.assertEqual(len(self.requests_for(MANIFEST)), 2)
        self.assertEqual(len(self.requests_for("/pobierz/wydanie/quorvanta-launcher-test")), 1)
        self.assertEqual(self.update_lines(proc), [])
        self.assertEqual(new_programs(), restarted)


class FailedReplacementTest(UpdateTestBase):
    """Every failure of the replacement keeps the running program, writes one line and goes on to
    the launcher site."""

    def offer(self, content):
        release = self.release_file("release.bin", content)
        self.s.updates.routes["/pobierz/plik"] = (200, {}, content)
        self.serve_manifest(self.manifest("1.0.4", self.s.updates.url("/pobierz/plik"), release))
        return hashlib.sha256(content).hexdigest()

    def fails_with(self, proc, text):
        self.s.main_window(timeout=90)
        self.site_load()
        self.assertEqual(self.update_lines(proc), [f"aktualizacja 1.0.4: {text}"])
        self.assertIsNone(proc.poll())
        self.assert_program_in_place()

    def test_old_that_cannot_be_replaced(self):
        offered = self.offer(read(LAUNCHER_TEST))
        os.makedirs(os.path.join(self.old, "inside"))
        proc = self.s.start(program=self.program)
        self.fails_with(proc, os_error(errno.EISDIR))
        self.assertTrue(os.path.isdir(os.path.join(self.old, "inside")))
        self.assertEqual(digest(self.new), offered)
        self.assert_program_still_runs(proc)

    def test_new_name_held_by_a_mount(self):
        # ".new" is a mount point in the launcher's own mount namespace: it could be written
        # through, but the check only ever writes a file of its own there, so it fails at once.
        self.offer(read(LAUNCHER_TEST))
        behind = self.release_file("behind-new", b"")
        open(self.new, "wb").close()
        probe = subprocess.run(["unshare", "--mount", "--", "mount", "--bind", behind, self.new], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace can be made here: " + probe.stderr.decode(errors="replace").strip())
        proc = self.s.start("--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            'mount --bind "$1" "$2" && exec "$3"', "sh", behind, self.new, self.program,
                            program="/usr/bin/unshare")
        self.s.main_window(timeout=90)
        self.site_load()
        self.assertEqual(self.update_lines(proc), [f"aktualizacja: {os_error(errno.EBUSY)}"])
        self.assertIsNone(proc.poll())
        self.assert_program_in_place()
        self.assertEqual(read(behind), b"")
        self.assertFalse(os.path.exists(self.old))
        self.assert_program_still_runs(proc)

    def test_new_program_that_cannot_start(self):
        offered = self.offer(b"no program, no interpreter line\n")
        proc = self.s.start(program=self.program)
        self.fails_with(proc, os_error(errno.ENOEXEC))
        self.assertEqual(digest(self.new), offered)
        self.assertFalse(os.path.exists(self.old))
        self.assert_program_still_runs(proc)


class TlsManifestTest(UpdateTestBase):
    def test_manifest_server_with_an_untrusted_certificate(self):
        cert, key = os.path.join(self.s.dir, "updates.crt"), os.path.join(self.s.dir, "updates.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        handshakes = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                handshakes.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = f"https://127.0.0.1:{server.server_address[1]}{MANIFEST}"

        proc = self.s.start(program=self.program, QUORVANTA_AKTUALIZACJA_URL=url)
        self.s.main_window(timeout=90)
        self.site_load()
        self.assertEqual(self.update_lines(proc), [
            f"aktualizacja: error sending request for url ({url}): SSL peer certificate or SSH remote key was not OK"
            " (SSL certificate problem: self-signed certificate)"])
        self.assertEqual(handshakes, [])
        self.assertFalse(os.path.exists(self.new))
        self.assert_program_in_place()


class NoReplacementTest(UpdateTestBase):
    def test_nothing_newer_goes_to_site_silently(self):
        cases = {
            "same version signed": lambda: self.manifest("1.0.3", "/pobierz/plik", LAUNCHER_TEST),
            "newer for another platform": lambda: self.manifest("1.0.4", "/pobierz/plik", LAUNCHER_TEST,
                                                                platform="windows-x86_64"),
        }
        for count, (name, manifest) in enumerate(cases.items(), 1):
            with self.subTest(name):
                self.serve_manifest(manifest())
                proc = self.s.start(program=self.program)
                self.s.main_window(timeout=90)
                self.site_load(count)
                self.assertEqual(self.update_lines(proc), [])
                proc.terminate()
                proc.wait(timeout=60)
        self.assertEqual(self.requests_for("/pobierz/plik"), [])
        self.assertFalse(os.path.exists(self.new))
        self.assert_program_in_place()

    def test_bad_signature(self):
        other_key = os.path.join(self.s.dir, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key], check=True,
                       capture_output=True)
        self.s.updates.routes["/pobierz/plik"] = (200, {}, read(LAUNCHER_TEST))
        self.serve_manifest(self.manifest("1.0.4", "/pobierz/plik", LAUNCHER_TEST, key=other_key))
        proc = self.s.start(program=self.program)
        self.s.main_window(timeout=90)
        self.site_load()
        self.assertEqual(self.update_lines(proc), ["aktualizacja: zły podpis manifestu"])
        self.assertEqual(self.requests_for("/pobierz/plik"), [])
        self.assertFalse(os.path.exists(self.new))
        self.assert_program_in_place()


if __name__ == "__main__":
    unittest.main()
