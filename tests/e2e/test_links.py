"""Login links: a link the system opens while the launcher runs on its site, and a cold start
with a link, each ending as one "aplikacja-kod" event in the launcher site's page."""

import os
import shlex
import subprocess
import unittest

from harness import LAUNCHER, PageDriver, SessionTest, wait_for
from xwin import Cover, input_focus, is_within, mapped_top_levels, touch

SITE = "https://launcher.quorvanta.pl/"
CODE_A = "0123456789abcdef" * 4
CODE_B = "fedcba9876543210" * 4


def login_link(code):
    return f"quorvanta-launcher://zaloguj?kod={code}"


class LinkTestCase(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)

    def codes(self):
        return self.s.site.events("aplikacja-kod")


class RunningLauncherTest(LinkTestCase):
    def registered_program(self, env):
        desktop = wait_for(lambda: subprocess.run(
            ["xdg-mime", "query", "default", "x-scheme-handler/quorvanta-launcher"], env=env,
            capture_output=True, text=True).stdout.strip(), 30, what="handler registration")
        with open(os.path.join(env["XDG_DATA_HOME"], "applications", desktop)) as f:
            exec_line = next(line for line in f.read().splitlines() if line.startswith("Exec="))
        return shlex.split(exec_line[len("Exec="):])[0]

    def test_link_opened_by_the_system_reaches_the_running_site(self):
        first = self.s.start()
        window = int(self.s.main_window())
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        env = self.s.env()
        # The real xdg-open, with no desktop environment, starts what the launcher registered.
        self.assertEqual(os.path.realpath(self.registered_program(env)), os.path.realpath(LAUNCHER))
        name = self.s.display.name
        cover = Cover(name)
        self.addCleanup(cover.close)
        delivered = []
        steps = [
            (login_link(CODE_A), CODE_A),
            (login_link(CODE_A.upper()), None),  # not a valid code: nothing reaches the site
            (login_link(CODE_B), CODE_B),  # a later link while the site is ready: handed over at once
        ]
        for link, code in steps:
            with self.subTest(link=link):
                cover.front()
                wait_for(lambda: mapped_top_levels(name)[-1] == cover.id and input_focus(name) == cover.id, 10,
                         what="cover in front with the focus")
                touch(name, window)
                opened = subprocess.run(["xdg-open", link], env=env, capture_output=True, text=True, timeout=120)
                # xdg-open waits for the second copy and fails when it does.
                self.assertEqual(opened.returncode, 0, opened.stderr)
                wait_for(lambda: mapped_top_levels(name)[-1] == window, 30, what="launcher window raised")
                wait_for(lambda: is_within(name, input_focus(name), window), 30, what="focus on the launcher")
                if code:
                    delivered.append(code)
                    wait_for(lambda: len(self.codes()) == len(delivered), 30, what="login code event")
                self.assertIsNone(first.poll())
                self.assertEqual([int(w) for w in self.s.display.windows("Quorvanta Launcher")], [window])
        # Every link was handled before its xdg-open returned; one more round trip through the
        # page leaves time for a stray event to arrive.
        settled = self.driver.run("await new Promise(r => setTimeout(r, 1500)); return location.href")
        self.assertEqual(settled["inst"], site["inst"])
        self.assertEqual([(e["detail"], e["inst"], e["bubbles"]) for e in self.codes()],
                         [(c, site["inst"], False) for c in delivered])
        self.assertEqual(len(self.s.site_loads()), 1)


class RedirectedLoadTest(LinkTestCase):
    """A site link whose load ends without a new document (a redirect the policy refuses, a
    download) leaves the site page shown, and ready for a login code."""

    def setUp(self):
        super().setUp()
        self.opened = self.s.record_opened_links()
        site = self.s.site.pages
        site["/wyjdz"] = (302, "text/plain", b"", {"Location": "https://example.com/poza"})
        site["/pobierz-plik"] = (302, "text/plain", b"", {"Location": "/plik.bin"})
        site["/plik.bin"] = (200, "application/octet-stream", b"\0" * 4096,
                             {"Content-Disposition": 'attachment; filename="plik.bin"'})

    def requested(self, path):
        return [r for r in self.s.site.recorder.snapshot() if r[2] == path]

    def test_code_after_a_link_that_leaves_no_new_page(self):
        first = self.s.start()
        self.s.main_window()
        site = wait_for(self.s.site_loads, 60, what="launcher site load")[0]
        cases = [
            ("/wyjdz", lambda: self.opened() == ["https://example.com/poza"], CODE_A),
            ("/pobierz-plik", lambda: self.requested("/plik.bin"), CODE_B),
        ]
        for path, followed, code in cases:
            with self.subTest(path=path):
                self.driver.send(f"location.href = {path!r}")
                wait_for(followed, 30, what=f"the end of {path}")
                second = self.s.start(login_link(code))
                self.assertEqual(second.wait(timeout=60), 0)
                event = wait_for(lambda: [e for e in self.codes() if e["detail"] == code], 10,
                                 what="login code event")[0]
                self.assertEqual(event["inst"], site["inst"])
        self.assertEqual(len(self.s.site_loads()), 1)
        self.assertEqual(len(self.codes()), 2)
        self.assertIsNone(first.poll())


class ColdStartTest(LinkTestCase):
    def test_start_link_waits_for_the_site_and_is_delivered_once(self):
        # The manifest answers late, so the update page stays up while the code is pending.
        self.s.offer_nothing_newer(delay=4)
        proc = self.s.start(login_link(CODE_A))
        self.s.main_window()
        wait_for(lambda: self.s.updates.recorder.snapshot(), 60, what="manifest request")
        self.assertEqual(self.s.site_loads(), [])
        self.assertEqual(self.s.site.recorder.snapshot(), [])

        event = wait_for(self.codes, 90, what="login code event")[0]
        loads = self.s.site_loads()
        self.assertEqual([load["href"] for load in loads], [SITE])
        self.assertEqual((event["detail"], event["inst"]), (CODE_A, loads[0]["inst"]))

        # A later load of the site finds nothing pending.
        self.driver.send("location.reload()")
        again = wait_for(lambda: self.s.site_loads()[1:], 60, what="second site load")[0]
        settled = self.driver.run("await new Promise(r => setTimeout(r, 1500)); return document.readyState")
        self.assertEqual((settled["inst"], settled["result"]), (again["inst"], "complete"))
        self.assertEqual([e["detail"] for e in self.codes()], [CODE_A])
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
