"""The frame audio script in the program's own web view: a game in a cross-origin frame of a
launcher-site page asks for its sound, and is muted and unmuted by the site's messages."""

import time
import unittest

from harness import PageDriver, SessionTest, wait_for

GAME = "https://gry.quorvanta.pl/gra"

GAME_PAGE = b"""<!doctype html><html><body>gra<script src="/wolny.js"></script><script>
const dzwiek = new Audio();
dzwiek.play().catch(() => {});
const wideo = document.createElement('video');
document.body.appendChild(wideo);
window.addEventListener('message', e => {
  if (e.data === 'stan?') parent.postMessage({stan: {audio: dzwiek.muted, video: wideo.muted,
                                                     origin: location.origin}}, '*');
});
parent.postMessage({gotowa: true}, '*');
</script></body></html>"""

SITE_SCRIPT = """
const ramka = document.createElement('iframe');
ramka.src = %r;
const nastepna = test => new Promise(done => {
  const h = e => { if (e.source === ramka.contentWindow && test(e.data)) { removeEventListener('message', h); done(e); } };
  addEventListener('message', h);
});
const pytanie = nastepna(d => d && d.quorvantaLauncher === 'dzwiek-pytanie');
// The game answers "stan?" only once its own scripts run, which may be long after the question.
const gotowa = nastepna(d => d && d.gotowa);
document.body.appendChild(ramka);
const [zapytane] = await Promise.all([pytanie, gotowa]);
const stan = async () => {
  const odpowiedz = nastepna(d => d && d.stan);
  ramka.contentWindow.postMessage('stan?', '*');
  return (await odpowiedz).data.stan;
};
const przed = await stan();
ramka.contentWindow.postMessage({quorvantaLauncher: 'dzwiek', wlaczony: false}, zapytane.origin);
const wyciszona = await stan();
ramka.contentWindow.postMessage({quorvantaLauncher: 'dzwiek', wlaczony: true}, zapytane.origin);
const wlaczona = await stan();
return {pytanie: zapytane.origin, przed, wyciszona, wlaczona};
"""


class FrameAudioTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.driver = PageDriver(self.s.site)
        self.s.site.pages["/gra"] = (200, "text/html; charset=utf-8", GAME_PAGE)
        self.s.site.pages["/wolny.js"] = self._slow_script

    @staticmethod
    def _slow_script():
        # A game's own scripts load after the launcher's script has asked for its sound.
        time.sleep(2)
        return 200, "text/javascript", b""

    def test_site_mutes_and_unmutes_a_game_frame(self):
        proc = self.s.start()
        self.s.main_window()
        wait_for(self.s.site_loads, 60, what="launcher site load")
        done = self.driver.run(SITE_SCRIPT % GAME, 60)
        self.assertEqual(done.get("result"), {
            "pytanie": "https://gry.quorvanta.pl",
            "przed": {"audio": False, "video": False, "origin": "https://gry.quorvanta.pl"},
            "wyciszona": {"audio": True, "video": True, "origin": "https://gry.quorvanta.pl"},
            "wlaczona": {"audio": False, "video": False, "origin": "https://gry.quorvanta.pl"},
        }, done)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
