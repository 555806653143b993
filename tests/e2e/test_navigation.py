"""What the launcher site's page may reach: the maker's pages load in the window, other addresses
go to the system's handler or nowhere, no page opens a window, the page bridge refuses native
commands; and window "main" carries the compiled-in icon."""

import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.parse
import zlib

from harness import ROOT, PageDriver, SessionTest, wait_for
from xwin import mapped_top_levels, window_icons

SITE = "https://launcher.quorvanta.pl/"
LOGIN_LINK = "quorvanta-launcher://zaloguj?kod=" + "0123456789abcdef" * 4
# Long enough for a refused navigation that leaves no trace to have been decided.
SETTLE = 2.0

# How the page asks: a script navigation, window.open, or a link the user clicks (with a target).
GO, OPEN, CLICK, CLICK_BLANK = "go", "open", "click", "click _blank"
# (how, address, loads in the window, handed to the system's handler)
POLICY = [
    (GO, "https://launcher.quorvanta.pl/inna", True, False),
    (GO, "https://www.quorvanta.pl/", True, False),
    (GO, "https://example.com/", False, True),
    (GO, "http://launcher.quorvanta.pl/", False, True),
    (GO, "mailto:x@y.pl", False, True),
    (GO, "file:///etc/hostname", False, False),
    (GO, LOGIN_LINK, False, False),
    (OPEN, "https://www.quorvanta.pl/?okno", False, True),
    (OPEN, "https://launcher.quorvanta.pl/?okno", False, True),
    (CLICK, "https://example.com/klik", False, True),
    # The engine would hand a clicked link of a scheme it does not know to the system itself.
    (CLICK, LOGIN_LINK + "&klik", False, False),
    (CLICK_BLANK, "https://www.quorvanta.pl/?nowe", False, True),
    (CLICK_BLANK, "mailto:nowe@y.pl", False, True),
]

LINK_SCRIPT = """
const a = document.createElement('a');
a.href = %s;
if (%s) a.target = '_blank';
a.textContent = 'link';
a.style.cssText = 'position:fixed;left:200px;top:200px;width:400px;height:120px;display:block;background:#f80';
a.addEventListener('click', () => log({event: 'klik', address: a.href}));
document.getElementById('pole').replaceChildren(a);
await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
const r = a.getBoundingClientRect();
return {x: Math.round((r.left + r.width / 2) * devicePixelRatio), y: Math.round((r.top + r.height / 2) * devicePixelRatio)};
"""

BRIDGE_SCRIPT = """
const x = new XMLHttpRequest();
x.open('POST', %s);
return await new Promise(done => {
  x.onload = () => done({outcome: 'answered', status: x.status});
  x.onerror = () => done({outcome: 'error', status: x.status});
  x.send(%s);
});
"""


class DevTools:
    """The web view's page as the engine's own remote debugging shows it (QTWEBENGINE_REMOTE_DEBUGGING,
    set in the test environment only): enough of a WebSocket client to send commands and collect
    events."""

    def __init__(self, port, url):
        def page():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                conn.request("GET", "/json/list")
                targets = json.loads(conn.getresponse().read())
            except OSError:
                return None
            finally:
                conn.close()
            return next((t for t in targets if t.get("type") == "page" and t.get("url") == url), None)

        target = wait_for(page, 60, what="the page's debugging target")
        path = target["webSocketDebuggerUrl"].split(str(port), 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("the debugging endpoint closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise AssertionError(f"no WebSocket: {head!r}")
        self.sock.settimeout(None)
        self.messages, self.lock, self.next_id = [], threading.Lock(), 0
        threading.Thread(target=self._read, daemon=True).start()

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        message = b""
        try:
            while True:
                first, second = self._exactly(2)
                length = second & 127
                if length == 126:
                    length = struct.unpack(">H", self._exactly(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._exactly(8))[0]
                payload = self._exactly(length)
                if first & 15 in (0, 1):
                    message += payload
                    if first & 128:
                        with self.lock:
                            self.messages.append(json.loads(message))
                        message = b""
        except (OSError, EOFError, ValueError):
            pass

    def send(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        size = len(payload)
        header = bytes([0x81]) + (bytes([128 | size]) if size < 126 else bytes([128 | 126]) + struct.pack(">H", size))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        wait_for(lambda: self.snapshot(lambda m: m.get("id") == self.next_id), 30, what=f"the answer to {method}")

    def snapshot(self, keep):
        with self.lock:
            return [m for m in self.messages if keep(m)]

    def failure_of(self, url):
        """The network error text of the request for url, once it has failed."""
        sent = self.snapshot(lambda m: m.get("method") == "Network.requestWillBeSent" and
                             m["params"]["request"]["url"] == url)
        ids = {m["params"]["requestId"] for m in sent}
        failed = self.snapshot(lambda m: m.get("method") == "Network.loadingFailed" and
                               m["params"]["requestId"] in ids)
        return failed[0]["params"]["errorText"] if failed else None

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PolicyTestCase(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site, ("/", "/inna"))
        self.opened = self.s.record_opened_links()

    def start_on_site(self, **env):
        proc = self.s.start(**env)
        window = int(self.s.main_window())
        wait_for(self.s.site_loads, 60, what="launcher site load")
        return proc, window

    def page(self):
        """The page showing now, once it answers: its address and instance."""
        done = self.driver.run("return location.href", 60)
        return done["result"], done["inst"]


class NavigationTest(PolicyTestCase):
    def click(self, window, address, blank):
        point = self.driver.run(LINK_SCRIPT % (json.dumps(address), "true" if blank else "false"))["result"]
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(point["x"]), str(point["y"]),
                        "click", "1"], env=self.s.env(), check=True)
        wait_for(lambda: [e for e in self.s.site.events("klik") if e["address"] == address], 30,
                 what=f"click on {address}")

    def test_policy(self):
        proc, window = self.start_on_site()
        name = self.s.display.name
        handed = []
        for how, address, loads, hands_out in POLICY:
            with self.subTest(how=how, address=address):
                href, inst = self.page()
                self.assertEqual(href, SITE)
                loads_before = len(self.s.site_loads())
                if how == GO:
                    self.driver.send(f"location.href = {json.dumps(address)}")
                elif how == OPEN:
                    self.driver.run(f"window.open({json.dumps(address)}); return 1")
                else:
                    self.click(window, address, how == CLICK_BLANK)

                if loads:
                    load = wait_for(lambda: self.s.site_loads()[loads_before:], 60, what="page load")[0]
                    self.assertEqual(load["href"], address)
                    self.assertEqual(self.page(), (address, load["inst"]))
                    self.driver.send(f"location.href = {json.dumps(SITE)}")
                    wait_for(lambda: self.s.site_loads()[loads_before + 1:], 60, what="back on the site")
                else:
                    if hands_out:
                        handed.append(address)
                        wait_for(lambda: len(self.opened()) >= len(handed), 30, what=f"hand-out of {address}")
                    else:
                        time.sleep(SETTLE)
                    # The page stayed: the same document answers, and nothing else loaded.
                    self.assertEqual(self.page(), (SITE, inst))
                    self.assertEqual(len(self.s.site_loads()), loads_before)
                self.assertEqual(self.opened(), handed)
                # No window of any kind besides window "main".
                self.assertEqual(mapped_top_levels(name), [window])

        requested = {(host, path) for _, host, path, _ in self.s.site.recorder.snapshot()}
        for path in ("/?okno", "/?nowe"):
            self.assertFalse([r for r in requested if r[1] == path], path)
        # Only the maker's hosts were reached over the network, and only through tunnels.
        self.assertEqual({(method, target) for method, target, _ in self.s.site.tunnels.snapshot()},
                         {("CONNECT", "launcher.quorvanta.pl:443"), ("CONNECT", "www.quorvanta.pl:443")})
        # A login link followed inside the web view is no way to log in.
        self.assertEqual(self.s.site.events("aplikacja-kod"), [])
        self.assertIsNone(proc.poll())

    def test_page_bridge_refuses_native_commands(self):
        port = free_port()
        proc, window = self.start_on_site(QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}")
        size = self.s.display.geometry(str(window))
        devtools = DevTools(port, SITE)
        self.addCleanup(devtools.close)
        devtools.send("Network.enable")
        calls = [
            # In a default permission set, and asked to hand an address out.
            ("plugin:opener|open_url", {"url": "https://example.com/ipc"}),
            # In no default set, and asked to change the window.
            ("core:window|set_size", {"label": "main", "value": {"Logical": {"width": 640, "height": 480}}}),
        ]
        for command, args in calls:
            with self.subTest(command=command):
                url = "ipc://localhost/" + urllib.parse.quote(command, safe="")
                done = self.driver.run(BRIDGE_SCRIPT % (json.dumps(url), json.dumps(json.dumps(args))))
                self.assertEqual(done.get("result"), {"outcome": "error", "status": 0}, done)
                # The page sees only a failed request; the engine tells the gate's refusal (access
                # denied) from a bridge that served nothing (file not found) or no bridge at all.
                self.assertEqual(wait_for(lambda: devtools.failure_of(url), 30, what=f"the end of {url}"),
                                 "net::ERR_ACCESS_DENIED")
        # What "nothing there" looks like to the page, and to the engine.
        nowhere = "qv-nothing://localhost/x"
        done = self.driver.run(BRIDGE_SCRIPT % (json.dumps(nowhere), json.dumps("{}")))
        self.assertEqual(done.get("result"), {"outcome": "error", "status": 0}, done)
        self.assertNotIn(wait_for(lambda: devtools.failure_of(nowhere), 30, what=f"the end of {nowhere}"),
                         ("net::ERR_ACCESS_DENIED", None))
        time.sleep(SETTLE)
        self.assertEqual(self.opened(), [])
        after = self.s.display.geometry(str(window))
        self.assertEqual((after["Width"], after["Height"]), (size["Width"], size["Height"]))
        self.assertIsNone(proc.poll())


def png_rgba(data):
    """Pixels of an 8-bit RGBA, non-interlaced PNG: rows of (r, g, b, a)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert (depth, colour, interlace) == (8, 6, 0)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return rows


def ico_image(path, size):
    """The PNG stored in an .ico for the given size."""
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack("<H", data[4:6])[0]
    for i in range(count):
        w, h, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        if (w or 256, h or 256) == (size, size):
            return data[offset:offset + length]
    raise AssertionError(f"no {size}x{size} image in {path}")


class IconTest(SessionTest):
    def test_main_window_carries_the_compiled_in_icon(self):
        self.s.start()
        window = self.s.main_window()
        icons = wait_for(lambda: window_icons(self.s.display.name, window), 30, what="_NET_WM_ICON")
        by_size = {(w, h): pixels for w, h, pixels in icons}
        self.assertIn((32, 32), by_size, [(w, h) for w, h, _ in icons])
        pixels = by_size[(32, 32)]
        self.assertTrue(any(p >> 24 for p in pixels), "every pixel is transparent")
        # The same picture as the program's icon file, channels in place; compared premultiplied,
        # as the window system may keep it.
        expected = png_rgba(ico_image(os.path.join(ROOT, "..", "..", "icons", "icon.ico"), 32))
        for y, row in enumerate(expected):
            for x, (r, g, b, a) in enumerate(row):
                p = pixels[y * 32 + x]
                got = ((p >> 16) & 255, (p >> 8) & 255, p & 255)
                self.assertEqual(p >> 24, a, (x, y))
                for want, have in zip((r, g, b), got):
                    self.assertLessEqual(abs(want * a - have * a) // 255, 1, (x, y, (r, g, b, a), hex(p)))


if __name__ == "__main__":
    unittest.main()
