"""What the launcher site's page may reach: the maker's pages load in the window, other addresses
go to the system's handler or nowhere, no page opens a window, the page bridge refuses native
commands; and window "main" carries the compiled-in icon."""

import json
import os
import struct
import subprocess
import time
import unittest
import zlib

from harness import ROOT, PageDriver, Session, wait_for
from xwin import mapped_top_levels, window_icons

MANIFEST = "/pobierz/aktualizacja.json"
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
x.open('POST', 'ipc://localhost/' + encodeURIComponent(%s));
return await new Promise(done => {
  x.onload = () => done({outcome: 'answered', status: x.status});
  x.onerror = () => done({outcome: 'error', status: x.status});
  x.send(%s);
});
"""


class PolicyTestCase(unittest.TestCase):
    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        self.s.updates.routes[MANIFEST] = (200, {"Content-Type": "application/json"}, b"{}")
        self.driver = PageDriver(self.s.site, ("/", "/inna"))
        # A stand-in for the system's handler that notes what it was given.
        bin_dir = os.path.join(self.s.dir, "bin")
        os.makedirs(bin_dir)
        self.opened_file = os.path.join(self.s.dir, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened_file}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.s.extra_path.append(bin_dir)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start_on_site(self):
        proc = self.s.start()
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
        proc, window = self.start_on_site()
        size = self.s.display.geometry(str(window))
        calls = [
            # In a default permission set, and asked to hand an address out.
            ("plugin:opener|open_url", {"url": "https://example.com/ipc"}),
            # In no default set, and asked to change the window.
            ("core:window|set_size", {"label": "main", "value": {"Logical": {"width": 640, "height": 480}}}),
        ]
        for command, args in calls:
            with self.subTest(command=command):
                done = self.driver.run(BRIDGE_SCRIPT % (json.dumps(command), json.dumps(json.dumps(args))))
                self.assertEqual(done.get("result"), {"outcome": "error", "status": 0}, done)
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


class IconTest(unittest.TestCase):
    def setUp(self):
        self.s = Session(self.id().split(".")[-1])
        self.addCleanup(self.s.close)
        self.s.updates.routes[MANIFEST] = (200, {"Content-Type": "application/json"}, b"{}")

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
