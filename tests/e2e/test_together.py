"""Copies started at the same instant: one launcher runs, every other copy hands its command line
to it and ends with 0, and the newest login code reaches the site."""

import unittest

from harness import PageDriver, SessionTest, start_together, wait_for

COPIES = 10


def login_link(code):
    return f"quorvanta-launcher://zaloguj?kod={code}"


def code(i):
    return f"{i:02x}" * 32


class TogetherTest(SessionTest):
    def setUp(self):
        super().setUp()
        # The update page stays up a while, so every code is still pending when the group is done.
        self.s.offer_nothing_newer(delay=6)
        self.driver = PageDriver(self.s.site)

    def test_copies_started_together_give_one_launcher(self):
        procs = start_together(self.s, [[login_link(code(i))] for i in range(COPIES)])
        ended = wait_for(lambda: (lambda done: done if len(done) >= COPIES - 1 else None)(
            [p for p in procs if p.poll() is not None]), 60, what=f"{COPIES - 1} copies ending")
        self.assertEqual([p.returncode for p in ended], [0] * (COPIES - 1),
                         [self.s.stderr_of(p)[-500:] for p in ended if p.returncode])
        survivor = next(p for p in procs if p.poll() is None)
        self.s.main_window()
        self.assertEqual(len(self.s.display.windows("Quorvanta Launcher")), 1)

        # A later link while the codes of the group wait: the newest one is the one handed over.
        newest = "ab" * 32
        later = self.s.start(login_link(newest))
        self.assertEqual(later.wait(timeout=60), 0)
        site = wait_for(self.s.site_loads, 90, what="launcher site load")[0]
        wait_for(lambda: self.s.site.events("aplikacja-kod"), 30, what="login code event")
        settled = self.driver.run("await new Promise(r => setTimeout(r, 1500)); return 1")
        self.assertEqual(settled["inst"], site["inst"])
        self.assertEqual([e["detail"] for e in self.s.site.events("aplikacja-kod")], [newest])
        self.assertEqual(len(self.s.display.windows("Quorvanta Launcher")), 1)
        self.assertIsNone(survivor.poll())


if __name__ == "__main__":
    unittest.main()
