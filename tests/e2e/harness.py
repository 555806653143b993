"""End-to-end harness: a virtual display, a fresh user folder, the update server, the launcher
site at its real https address (through a local CONNECT proxy and a local TLS server), and the
launcher process itself."""

import fcntl
import hashlib
import http.server
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QV_BUILD_DIR", os.path.join(ROOT, "..", "..", "build", "default"))
LAUNCHER = os.path.join(BUILD, "quorvanta-launcher")
LAUNCHER_TEST = os.path.join(BUILD, "quorvanta-launcher-test")
ARTIFACTS = os.path.join(BUILD, "e2e-artifacts")
SITE_HOST = "launcher.quorvanta.pl"
# Where the launcher asks for its manifest (QUORVANTA_AKTUALIZACJA_URL points there).
MANIFEST = "/pobierz/aktualizacja.json"


def _proc_entries():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            yield int(entry)


def pids_running(exe):
    """The processes whose program file is exe (as /proc/<pid>/exe names it)."""
    pids = []
    for pid in _proc_entries():
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                pids.append(pid)
        except OSError:
            pass
    return pids


def parent_of(pid):
    """The parent's pid, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def process_group_alive(pgid):
    """Whether any live process (zombies aside) is still in the group, its leader gone or not."""
    for pid in _proc_entries():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def wait_for(predicate, timeout=20.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Display:
    """An Xvfb server on a display number of its own.

    Xvfb's own choice (-displayfd) is not safe between parallel tests: a server that is ending
    unlinks its socket file after it has stopped listening, and a new server that took the number
    in between loses its file to it, so its clients cannot connect. Each number is therefore held
    with a lock file until its server has ended."""

    FIRST_NUMBER = 100

    def __init__(self, width=1920, height=1080):
        number = self.FIRST_NUMBER
        while True:
            self.lock = open(f"/tmp/qv-e2e-display-{number}.lock", "w")
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self.lock.close()
                number += 1
                continue
            if self._start(number, width, height):
                break
            self.lock.close()  # taken by a server that is none of ours
            number += 1
            if number > self.FIRST_NUMBER + 500:
                raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def _start(self, number, width, height):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            ready = f.readline().strip()
        if ready:
            return True
        self.proc.wait(timeout=10)
        return False

    def env(self):
        return {"DISPLAY": self.name}

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root", path], check=True)
        return path

    def windows(self, title):
        """The visible windows of that title, but those of a process that has ended: the server
        takes a moment to drop them, and a later start must not be handed its predecessor's."""
        env = {**os.environ, "DISPLAY": self.name}
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                             env=env, capture_output=True, text=True)
        found = []
        for w in out.stdout.split():
            owner = subprocess.run(["xdotool", "getwindowpid", w], env=env, capture_output=True, text=True)
            pid = owner.stdout.strip()
            if owner.returncode == 0 and pid.isdigit() and not _alive(int(pid)):
                continue
            found.append(w)
        return found

    def geometry(self, window):
        out = subprocess.run(["xwininfo", "-id", window], env={**os.environ, "DISPLAY": self.name},
                             capture_output=True, text=True, check=True).stdout
        info = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Width", "Height", "Absolute upper-left X", "Absolute upper-left Y"):
                if line.startswith(key + ":"):
                    info[key] = int(line.split(":")[1])
        return info

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.lock.close()  # only now may another server take the number


def _alive(pid):
    """Whether the process runs (an ended one waiting to be reaped does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (method, path, headers)
        self.events = []    # JSON bodies posted to /log

    def add(self, item, kind="requests"):
        with self.lock:
            getattr(self, kind).append(item)

    def snapshot(self, kind="requests"):
        with self.lock:
            return list(getattr(self, kind))


class UpdateServer:
    """Plain HTTP on 127.0.0.1: routes map a path to (status, headers, body bytes[, delay]), or to
    a callable giving one."""

    def __init__(self):
        self.routes = {}
        self.recorder = Recorder()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.recorder.add((self.command, self.path, dict(self.headers), time.monotonic()))
                route = outer.routes.get(self.path, (404, {}, b"not found"))
                if callable(route):
                    route = route()  # a callable answers anew each time
                status, headers, body = route[:3]
                if len(route) > 3:
                    time.sleep(route[3])  # a slow server
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = _ThreadingServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


SITE_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Quorvanta</title></head>
<body style="background:#123;color:#fff;font:20px sans-serif"><h1>Launcher site (test)</h1>
<script>
function log(o){fetch('/log',{method:'POST',body:JSON.stringify(o)});}
window.addEventListener('aplikacja-kod', e => log({event:'aplikacja-kod', detail:e.detail, bubbles:e.bubbles}));
log({event:'load', href:location.href, app: typeof window.quorvantaAplikacja === 'object' ?
  {wersja: window.quorvantaAplikacja.wersja, platforma: window.quorvantaAplikacja.platforma} : null});
</script></body></html>"""


def engine_env(proxy_port):
    """Every setting of the web engine that the tests and the benchmarks give a program they
    start: the launcher site through the local CONNECT proxy, its self-signed certificate taken,
    and, as root, no sandbox (Chromium's refuses to run as root)."""
    env = {"QTWEBENGINE_CHROMIUM_FLAGS": f"--proxy-server=127.0.0.1:{proxy_port} --ignore-certificate-errors"}
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    return env


class LauncherSite:
    """The launcher site over TLS with a self-signed certificate, and the CONNECT proxy that
    sends every tunnel to it. The web view reaches it through the engine's proxy setting
    (engine_env)."""

    def __init__(self, workdir):
        self.recorder = Recorder()
        self.pages = {"/": (200, "text/html; charset=utf-8", SITE_PAGE)}
        cert, key = os.path.join(workdir, "site.crt"), os.path.join(workdir, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", f"/CN={SITE_HOST}", "-addext", f"subjectAltName=DNS:{SITE_HOST},DNS:*.quorvanta.pl",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, ctype, body, headers=None):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                outer.recorder.add((self.command, self.headers.get("Host"), self.path, time.monotonic()))
                path = urllib.parse.urlsplit(self.path).path
                entry = outer.pages.get(path, (404, "text/plain", b"not found"))
                entry = entry() if callable(entry) else entry  # a callable answers anew each time
                self._send(*entry)  # (status, type, body[, more headers])

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if self.path == "/log":
                    try:
                        outer.recorder.add(json.loads(body), "events")
                    except ValueError:
                        pass
                self._send(204, "text/plain", b"")

        self.tls = _ThreadingServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.tls.socket = ctx.wrap_socket(self.tls.socket, server_side=True)
        self.tls_port = self.tls.server_address[1]
        threading.Thread(target=self.tls.serve_forever, daemon=True).start()

        self.tunnels = Recorder()
        self.proxy = socket.socket()
        self.proxy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.proxy.bind(("127.0.0.1", 0))
        self.proxy.listen(64)
        self.proxy_port = self.proxy.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.proxy.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = line.split(" ")[:2]
            self.tunnels.add((method, target, time.monotonic()))
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", self.tls_port))
            client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
            socks = [client, upstream]
            while True:
                readable, _, _ = select.select(socks, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            pass
        finally:
            client.close()

    def events(self, kind=None):
        return [e for e in self.recorder.snapshot("events") if kind is None or e.get("event") == kind]

    def close(self):
        self.tls.shutdown()
        self.tls.server_close()
        self.proxy.close()


class Session:
    """One test's world: a display, a fresh user folder, the servers, and launcher processes."""

    def __init__(self, name, display=None):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"qv-e2e-{name}-")
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.display = display or Display()
        self.own_display = display is None
        self.updates = UpdateServer()
        self.site = LauncherSite(self.dir)
        self.processes = []
        self.extra_path = []

    def env(self, **overrides):
        env = {
            "PATH": ":".join(self.extra_path + [os.environ.get("PATH", "/usr/bin:/bin")]),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
            "QUORVANTA_AKTUALIZACJA_URL": self.updates.url(MANIFEST),
            **engine_env(self.site.proxy_port),
            **self.display.env(),
        }
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self, *args, program=LAUNCHER, env=None, **overrides):
        log = open(os.path.join(self.dir, f"stderr-{len(self.processes)}.log"), "w+b")
        proc = subprocess.Popen([program, *args], env=env or self.env(**overrides), stdout=subprocess.DEVNULL,
                                stderr=log, cwd=self.dir, start_new_session=True)
        proc.stderr_log = log
        self.processes.append(proc)
        return proc

    def offer_nothing_newer(self, delay=None):
        """The manifest offers no update, so the update task sends the window to the launcher
        site; with a delay, the update page stays up that many seconds first."""
        self.updates.routes[MANIFEST] = (200, {"Content-Type": "application/json"}, b"{}") + \
            ((delay,) if delay else ())

    def record_opened_links(self):
        """Puts a stand-in for the system's handler first on PATH; it notes each address it is
        given. Returns a function that reads the addresses noted so far."""
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        noted = os.path.join(self.dir, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{noted}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.extra_path.append(bin_dir)

        def opened():
            try:
                with open(noted) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        return opened

    @staticmethod
    def stderr_of(proc):
        proc.stderr_log.flush()
        with open(proc.stderr_log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def main_window(self, timeout=30):
        try:
            return wait_for(lambda: (self.display.windows("Quorvanta Launcher") or [None])[0], timeout,
                            what="window 'Quorvanta Launcher'")
        except AssertionError as e:
            last = self.processes[-1] if self.processes else None
            detail = f" (last process: rc={last.poll()}, stderr: {self.stderr_of(last)[-1500:]!r})" if last else ""
            raise AssertionError(str(e) + detail) from None

    def site_loads(self):
        return self.site.events("load")

    def artifact(self, name):
        return os.path.join(ARTIFACTS, f"{self.name}-{name}")

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait(timeout=10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        # What a process started stays in its group after it ended (a restarted launcher): a
        # group with a member left cannot have had its number reused.
        for p in self.processes:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                deadline = time.monotonic() + 10
                while process_group_alive(p.pid) and time.monotonic() < deadline:
                    try:
                        os.killpg(p.pid, sig)
                    except ProcessLookupError:
                        break
                    time.sleep(0.1)
        self.updates.close()
        self.site.close()
        if self.own_display:
            self.display.close()
        if not os.environ.get("QV_KEEP_E2E"):
            shutil.rmtree(self.dir, ignore_errors=True)


# A launcher-site page that runs what the test sends it: it fetches /polecenie, runs the script
# as the body of an async function and posts the outcome as a "done" event. Every
# event carries the page instance ("inst", new at each load) and the address it was sent from.
DRIVER_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Quorvanta</title></head>
<body style="margin:0;background:#123;color:#fff;font:20px sans-serif"><h1>Launcher site (driven)</h1>
<div id="pole"></div>
<script>
const inst = Math.random().toString(36).slice(2);
const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
function log(o){o.inst = inst; o.href = location.href; return fetch('/log',{method:'POST',body:JSON.stringify(o)});}
window.addEventListener('aplikacja-kod', e => log({event:'aplikacja-kod', detail:e.detail, bubbles:e.bubbles}));
log({event:'load', app: typeof window.quorvantaAplikacja === 'object' ?
  {wersja: window.quorvantaAplikacja.wersja, platforma: window.quorvantaAplikacja.platforma} : null});
(async function poll(){
  for (;;) {
    let c = {};
    try { c = await (await fetch('/polecenie', {cache:'no-store'})).json(); } catch (e) {}
    if (c.id === undefined) { await new Promise(r => setTimeout(r, 100)); continue; }
    let out = {event:'done', id:c.id};
    try { out.result = await (new AsyncFunction(c.js))(); } catch (e) { out.error = String(e); }
    try { await log(out); } catch (e) {}
  }
})();
</script></body></html>"""


class PageDriver:
    """Serves DRIVER_PAGE at the given paths of every host of the site and feeds it scripts."""

    def __init__(self, site, paths=("/",)):
        self.site = site
        self.lock = threading.Lock()
        self.queue = []
        self.count = 0
        for path in paths:
            site.pages[path] = (200, "text/html; charset=utf-8", DRIVER_PAGE)
        site.pages["/polecenie"] = self._next

    def _next(self):
        with self.lock:
            command = self.queue.pop(0) if self.queue else {}
        return 200, "application/json", json.dumps(command).encode()

    def send(self, js):
        """Queues a script for the page showing now (or the next one); gives its id."""
        with self.lock:
            self.count += 1
            self.queue.append({"id": self.count, "js": js})
            return self.count

    def run(self, js, timeout=30):
        """Runs a script in the page and gives its "done" event (result or error, inst, href)."""
        ident = self.send(js)
        return wait_for(lambda: next((e for e in self.site.events("done") if e.get("id") == ident), None),
                        timeout, what=f"page script {js[:60]!r}")



def start_together(session, arg_lists, program=LAUNCHER, **overrides):
    """Starts one copy per argument list, all released at the same instant: each waits in a shell
    on a shared pipe and execs the program (same process) when the pipe closes."""
    go_r, go_w = os.pipe()
    ready_r, ready_w = os.pipe()
    procs = []
    try:
        for args in arg_lists:
            log = open(os.path.join(session.dir, f"stderr-{len(session.processes)}.log"), "w+b")
            proc = subprocess.Popen(
                ["/bin/bash", "-c", f'echo >&{ready_w}; exec {ready_w}>&-; read x <&{go_r}; exec {go_r}<&-; exec "$0" "$@"',
                 program, *args],
                env=session.env(**overrides), stdout=subprocess.DEVNULL, stderr=log, cwd=session.dir,
                start_new_session=True, pass_fds=(go_r, ready_w))
            proc.stderr_log = log
            session.processes.append(proc)
            procs.append(proc)
        os.close(ready_w)
        ready_w = -1
        # Every shell has said it is ready (and is about to wait) before the pipe closes.
        got = b""
        while len(got) < len(procs):
            chunk = os.read(ready_r, 64)
            if not chunk:
                raise RuntimeError("a copy ended before it was released")
            got += chunk
    finally:
        for fd in (go_r, ready_w, ready_r):
            if fd >= 0:
                os.close(fd)
        os.close(go_w)
    return procs


SIGN = os.path.join(ROOT, "..", "fixtures", "podpisz.py")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def program_copy(session):
    """A copy of the test build in a folder of the session's own, as an install that an update
    replaces; its path, with no link in it."""
    folder = os.path.realpath(os.path.join(session.dir, "program"))
    os.makedirs(folder)
    program = os.path.join(folder, os.path.basename(LAUNCHER_TEST))
    shutil.copy2(LAUNCHER_TEST, program)
    return program


class SessionTest(unittest.TestCase):
    """A session named after the test and closed after it, whose manifest offers nothing newer."""

    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        self.s.offer_nothing_newer()


def exit_status(session, proc, timeout=60):
    """The process's exit status. One that has not ended by then is killed, and fails the test with
    its standard error."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"still running after {timeout} s: {session.stderr_of(proc)[-800:]}") from None
