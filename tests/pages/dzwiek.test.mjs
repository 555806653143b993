// The frame audio script in Chromium: where it acts, the sound messages, audio contexts, media
// elements, and what of it the page can reach.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { skryptDzwieku, uruchom } from './pomocnik.mjs';

const L = 'https://launcher.quorvanta.test';
const GRA = 'https://gra.example.test';

let srodowisko;
let serwer;
let P;
before(async () => {
  srodowisko = await uruchom();
  serwer = srodowisko.serwer;
  P = serwer.port;
});
after(async () => {
  await srodowisko?.zamknij();
});

// Runs before the audio script in every document, so the script takes these wrapped built-ins as
// its own: every real resume and suspend is logged and counted until it settles, and every
// message received is recorded.
function instrumentacja() {
  window.__odebrane = [];
  addEventListener('message', (e) => {
    const zRamki = [...Array(frames.length).keys()].find((i) => frames[i] === e.source);
    window.__odebrane.push({
      dane: e.data,
      pochodzenie: e.origin,
      zrodlo: e.source === window ? 'ja' : e.source === parent ? 'rodzic' : zRamki ?? 'inne',
    });
  });
  window.__wywolania = [];
  let oczekujace = 0;
  let czekajacy = [];
  window.__ucichnij = () =>
    oczekujace === 0 ? Promise.resolve() : new Promise((r) => czekajacy.push(r));
  if (window.AudioContext) {
    const p = AudioContext.prototype;
    for (const nazwa of ['resume', 'suspend']) {
      const wbudowana = p[nazwa];
      p[nazwa] = {
        [nazwa]() {
          window.__wywolania.push([nazwa, this]);
          oczekujace++;
          const koniec = () => {
            if (--oczekujace === 0) czekajacy.splice(0).forEach((r) => r());
          };
          const obietnica = wbudowana.call(this);
          obietnica.then(koniec, koniec);
          return obietnica;
        },
      }[nazwa];
    }
  }
  window.__wbudowane = { AudioContext: window.AudioContext, resume: AudioContext.prototype.resume };
  window.__globalneNaStarcie = null;
  window.__globalneNaStarcie = Object.getOwnPropertyNames(window);
}

// Records the postMessage calls made on the top-level window. Only for tests that read them: a
// call through this wrapper posts with the top window as its source.
function zapisWyslanych() {
  if (window !== window.top) return;
  window.__wyslane = [];
  const post = window.postMessage;
  window.postMessage = function postMessage(...a) {
    window.__wyslane.push(a);
    return post.apply(this, a);
  };
}

// The game page: its first script reports to the parent, so the order against the question shows;
// markers let a test wait until a message sent before them has been handled.
function gra(tresc = '') {
  return `<!doctype html><meta charset="utf-8"><title>gra</title>
<script>
parent.postMessage({ gra: 'pierwszy-skrypt' }, '*');
const oczekujace = {}, przyszle = {};
addEventListener('message', (e) => {
  const n = e.data && e.data.znacznik;
  if (typeof n !== 'number') return;
  if (oczekujace[n]) oczekujace[n](); else przyszle[n] = true;
});
window.znacznik = (n) => przyszle[n] ? Promise.resolve() : new Promise((r) => { oczekujace[n] = r; });
window.stan = (k, s) => new Promise((r) => {
  const t = () => { if (k.state === s) r(); else k.addEventListener('statechange', t, { once: true }); };
  t();
});
</script>
<audio id="a"></audio><video id="v"></video>${tresc}`;
}

function launcher(ramki) {
  return `<!doctype html><meta charset="utf-8"><title>launcher</title>
${ramki.map((r, i) => `<iframe id="r${i}" src="${r}"></iframe>`).join('\n')}`;
}

// One tab for each set of init scripts; every case loads a new document into it, so the script
// starts over as it does in a fresh window.
const karty = new Map();
async function karta(przed, pochodzenie = L) {
  const klucz = `${przed ?? ''}|${pochodzenie}`;
  if (!karty.has(klucz)) {
    const kontekst = await srodowisko.przegladarka.newContext({ ignoreHTTPSErrors: true });
    await kontekst.addInitScript({ content: `(${instrumentacja})();` });
    if (przed) await kontekst.addInitScript({ content: `(${przed})();` });
    await kontekst.addInitScript({ content: skryptDzwieku(pochodzenie) });
    karty.set(klucz, { kontekst, strona: await kontekst.newPage() });
  }
  return karty.get(klucz);
}

let licznik = 0;
const unikalny = (poczatek, nazwa) => `${poczatek}/${++licznik}/${nazwa}`;

// Opens a launcher page (or any page) at `gora` with the game at `graAdres` in its first frame.
async function otworz({
  gora = L,
  graAdres = GRA,
  graHtml = gra(),
  inneRamki = [],
  przed,
  pochodzenie = L,
} = {}) {
  const { kontekst, strona } = await karta(przed, pochodzenie);
  const adresGry = serwer.ustaw(unikalny(graAdres, 'gra.html'), graHtml);
  const adresGory = serwer.ustaw(unikalny(gora, 'launcher.html'), launcher([adresGry, ...inneRamki]));
  await strona.goto(adresGory);
  const ramka = strona.frames().find((f) => f.url() === adresGry);
  assert.ok(ramka, 'the game frame loaded');
  let n = 0;
  return {
    kontekst,
    strona,
    gra: ramka,
    // Posts `dane` from the launcher page to the game, then waits until the game has handled it
    // and every audio call it caused has settled.
    async wyslij(dane) {
      const z = ++n;
      await strona.evaluate(([d, z]) => {
        const w = document.getElementById('r0').contentWindow;
        w.postMessage(d, '*');
        w.postMessage({ znacznik: z }, '*');
      }, [dane, z]);
      await ramka.evaluate(async (z) => {
        await window.znacznik(z);
        await window.__ucichnij();
      }, z);
    },
    // Closes what the case opened besides the tab, which the next case navigates anew.
    zamknij: () => Promise.all(kontekst.pages().filter((p) => p !== strona).map((p) => p.close())),
  };
}

const WYCISZ = { launcher: { quorvantaLauncher: 'dzwiek', wlaczony: false } };
const WLACZ = { launcher: { quorvantaLauncher: 'dzwiek', wlaczony: true } };
const G = (kod) => ({ kod });
const OCZEKUJ = (sprawdz, oczekiwane) => ({ sprawdz, oczekiwane });

async function przebieg(o, kroki, nazwa) {
  for (const [i, krok] of kroki.entries()) {
    if ('launcher' in krok) await o.wyslij(krok.launcher);
    else if (krok.kod) await o.gra.evaluate(krok.kod);
    else {
      await o.gra.evaluate(() => window.__ucichnij());
      assert.deepEqual(await o.gra.evaluate(krok.sprawdz), krok.oczekiwane, `${nazwa}, step ${i}`);
    }
  }
}

// Whether the script acts in a document: a function that inspects it from inside.
const dziala = () => ({
  dodane: typeof AudioContext.prototype.__qvWstrzymaj === 'function',
  konstruktor: AudioContext === window.__wbudowane.AudioContext,
  resume: AudioContext.prototype.resume === window.__wbudowane.resume,
  play: Function.prototype.toString.call(HTMLMediaElement.prototype.play).includes('[native code]'),
});
const DZIALA = { dodane: true, konstruktor: false, resume: false, play: false };
const NIC = { dodane: false, konstruktor: true, resume: true, play: true };

describe('where the script acts', () => {
  test('a top-level document is untouched and posts nothing', async (t) => {
    for (const gora of [L, `${L}:443`, GRA, 'http://localhost:' + P]) {
      await t.test(gora, async () => {
        const { strona } = await karta(zapisWyslanych);
        await strona.goto(serwer.ustaw(unikalny(gora, 'sama.html'), gra()));
        assert.deepEqual(await strona.evaluate(dziala), NIC);
        const wynik = await strona.evaluate(async () => {
          await new Promise((r) => {
            addEventListener('message', (e) => e.data === 'koniec' && r());
            postMessage('koniec', '*');
          });
          return { odebrane: window.__odebrane.map((m) => m.dane), wyslane: window.__wyslane.length };
        });
        // The one message is the page's own; the game page's report to its parent is its own too.
        assert.deepEqual(wynik.odebrane.filter((d) => d?.quorvantaLauncher), []);
        assert.equal(wynik.wyslane, 2);
      });
    }
  });

  test('a frame placed directly in a launcher page acts, whatever its own origin', async (t) => {
    for (const graAdres of [GRA, L, 'https://inny.quorvanta.test', `http://localhost:${P}`, `http://127.0.0.1:${P}`]) {
      await t.test(graAdres, async () => {
        const o = await otworz({ graAdres });
        assert.deepEqual(await o.gra.evaluate(dziala), DZIALA);
        // The question comes from the game frame, ahead of the game's first script.
        const odebrane = await o.strona.evaluate(() => window.__odebrane);
        assert.deepEqual(odebrane.slice(0, 2), [
          { dane: { quorvantaLauncher: 'dzwiek-pytanie' }, pochodzenie: new URL(graAdres).origin, zrodlo: 0 },
          { dane: { gra: 'pierwszy-skrypt' }, pochodzenie: new URL(graAdres).origin, zrodlo: 0 },
        ]);
        await o.zamknij();
      });
    }
  });

  test('the question is addressed to the launcher origin only', async () => {
    // A game of the launcher's own origin reaches the parent's own postMessage, which is wrapped.
    const o = await otworz({ graAdres: L, przed: zapisWyslanych });
    const wyslane = await o.strona.evaluate(() => window.__wyslane);
    assert.deepEqual(wyslane[0], [{ quorvantaLauncher: 'dzwiek-pytanie' }, L]);
    await o.zamknij();
  });

  test('a frame in a page of another origin gets nothing', async (t) => {
    for (const gora of ['https://inny.quorvanta.test', 'http://launcher.quorvanta.test', `${L}:8443`, GRA, `http://localhost:${P}`]) {
      await t.test(gora, async () => {
        const o = await otworz({ gora });
        assert.deepEqual(await o.gra.evaluate(dziala), NIC);
        const odebrane = await o.strona.evaluate(() => window.__odebrane.map((m) => m.dane));
        assert.deepEqual(odebrane.filter((d) => d?.quorvantaLauncher), []);
        await o.zamknij();
      });
    }
  });

  test('a launcher page reached with the explicit port 443 is a launcher page', async () => {
    const o = await otworz({ gora: `${L}:443` });
    assert.deepEqual(await o.gra.evaluate(dziala), DZIALA);
    await o.zamknij();
  });

  test('a frame inside a game frame gets nothing, even when every origin is the launcher', async () => {
    const zagniezdzona = serwer.ustaw(unikalny(L, 'zagniezdzona.html'), gra());
    const o = await otworz({ graAdres: L, graHtml: gra(`<iframe id="z" src="${zagniezdzona}"></iframe>`) });
    const wewnatrz = o.strona.frames().find((f) => f.url() === zagniezdzona);
    assert.deepEqual(await wewnatrz.evaluate(dziala), NIC);
    assert.deepEqual(await wewnatrz.evaluate(() => location.ancestorOrigins[0]), L);
    const wynik = await o.gra.evaluate(async () => {
      // The nested page's first script reports to this window after any question it posted.
      await new Promise((r) => {
        const t = () => (window.__odebrane.some((m) => m.dane?.gra) ? r() : setTimeout(t, 10));
        t();
      });
      return window.__odebrane.filter((m) => m.zrodlo === 0).map((m) => m.dane);
    });
    assert.deepEqual(wynik, [{ gra: 'pierwszy-skrypt' }]);
    await o.zamknij();
  });
});

describe('sound messages', () => {
  const element = () => document.getElementById('a').muted;
  const PRZYPADKI = [
    { dane: { quorvantaLauncher: 'dzwiek' }, wyciszona: true },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: false }, wyciszona: true },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: 0 }, wyciszona: true },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: '' }, wyciszona: true },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: null }, wyciszona: true },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: true }, wyciszona: false },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: 'false' }, wyciszona: false },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: 1 }, wyciszona: false },
    { dane: { quorvantaLauncher: 'dzwiek', wlaczony: {} }, wyciszona: false },
  ];
  for (const { dane, wyciszona } of PRZYPADKI) {
    test(`${JSON.stringify(dane)} ${wyciszona ? 'mutes' : 'unmutes'}`, async () => {
      const o = await otworz();
      if (!wyciszona) {
        await o.wyslij(WYCISZ.launcher);
        assert.equal(await o.gra.evaluate(element), true);
      }
      await o.wyslij(dane);
      assert.equal(await o.gra.evaluate(element), wyciszona);
      await o.zamknij();
    });
  }

  const INNE_FORMY = [
    { quorvantaLauncher: 'Dzwiek', wlaczony: false },
    { quorvantaLauncher: 'dzwiek-pytanie', wlaczony: false },
    { quorvantalauncher: 'dzwiek', wlaczony: false },
    'dzwiek',
    ['dzwiek'],
    null,
    0,
  ];
  test('data of any other form is ignored', async () => {
    const o = await otworz();
    for (const dane of INNE_FORMY) {
      await o.wyslij(dane);
      assert.equal(await o.gra.evaluate(element), false, JSON.stringify(dane));
    }
    // The game's own listeners still see the messages.
    const widziane = await o.gra.evaluate(() => window.__odebrane.filter((m) => m.zrodlo === 'rodzic').length);
    assert.equal(widziane, 2 * INNE_FORMY.length);
    await o.zamknij();
  });

  test('a message of the launcher origin from another window than the parent is ignored', async (t) => {
    const mute = { quorvantaLauncher: 'dzwiek', wlaczony: false };
    const siostra = () => serwer.ustaw(unikalny(L, 'siostra.html'), '<!doctype html><title>s</title>');
    const NADAWCY = [
      {
        nazwa: 'a sibling frame of the launcher origin',
        inneRamki: [siostra()],
        wyslij: (o) => o.strona.frames().find((f) => f.url().endsWith('siostra.html'))
          .evaluate((d) => parent.frames[0].postMessage(d, '*'), mute),
      },
      {
        nazwa: 'a popup of the launcher origin',
        wyslij: async (o) => {
          const adres = siostra();
          const [okienko] = await Promise.all([
            o.strona.waitForEvent('popup'),
            o.strona.evaluate((a) => { window.open(a); }, adres),
          ]);
          await okienko.waitForLoadState();
          await okienko.evaluate((d) => opener.frames[0].postMessage(d, '*'), mute);
        },
      },
      {
        nazwa: 'the game itself, of the launcher origin',
        graAdres: L,
        wyslij: (o) => o.gra.evaluate((d) => postMessage(d, '*'), mute),
      },
      {
        nazwa: 'a frame inside the game, of the launcher origin',
        graHtml: gra(`<iframe src="${siostra()}"></iframe>`),
        wyslij: (o) => o.strona.frames().find((f) => f.url().endsWith('siostra.html'))
          .evaluate((d) => parent.postMessage(d, '*'), mute),
      },
    ];
    for (const nadawca of NADAWCY) {
      await t.test(nadawca.nazwa, async () => {
        const o = await otworz(nadawca);
        await nadawca.wyslij(o);
        // The foreign message was posted before the launcher's marker, so it has been handled.
        await o.wyslij({ inne: true });
        const odebrane = await o.gra.evaluate(() => window.__odebrane.map((m) => m.dane));
        assert.ok(odebrane.some((d) => d?.quorvantaLauncher === 'dzwiek'), 'the message arrived');
        assert.equal(await o.gra.evaluate(element), false);
        await o.wyslij(WYCISZ.launcher);
        assert.equal(await o.gra.evaluate(element), true, 'the parent is still obeyed');
        await o.zamknij();
      });
    }
  });

  test('an event from the parent window with another origin is ignored', async (t) => {
    // A parent that moved to another origin cannot be staged with a live frame; the event that
    // it would send is dispatched in the frame instead.
    for (const pochodzenie of ['https://inny.quorvanta.test', 'http://launcher.quorvanta.test', `${L}:8443`, `${L}/`, '']) {
      await t.test(pochodzenie || 'empty origin', async () => {
        const o = await otworz();
        const wynik = await o.gra.evaluate((pochodzenie) => {
          dispatchEvent(new MessageEvent('message', {
            data: { quorvantaLauncher: 'dzwiek', wlaczony: false }, origin: pochodzenie, source: parent,
          }));
          return document.getElementById('a').muted;
        }, pochodzenie);
        assert.equal(wynik, false);
        await o.zamknij();
      });
    }
  });

  test('the same meaning twice in a row: the second message does nothing', async () => {
    const o = await otworz();
    await przebieg(o, [
      WYCISZ,
      OCZEKUJ(() => document.getElementById('a').muted, true),
      G(() => { document.getElementById('a').muted = false; }),
      WYCISZ,
      OCZEKUJ(() => document.getElementById('a').muted, false),
      G(() => { document.getElementById('a').play().catch(() => {}); }),
      OCZEKUJ(() => document.getElementById('a').muted, true),
      WLACZ,
      OCZEKUJ(() => document.getElementById('a').muted, false),
    ], 'repeated mute');
    await o.zamknij();
  });
});

// A second of silence as a WAV file, so media elements have something real to play.
const CISZA = `(() => {
  const n = 8000, b = new ArrayBuffer(44 + n), v = new DataView(b);
  const s = (o, t) => [...t].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
  s(0, 'RIFF'); v.setUint32(4, 36 + n, true); s(8, 'WAVEfmt '); v.setUint32(16, 16, true);
  v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 8000, true);
  v.setUint32(28, 8000, true); v.setUint16(32, 1, true); v.setUint16(34, 8, true);
  s(36, 'data'); v.setUint32(40, n, true); new Uint8Array(b, 44).fill(128);
  return URL.createObjectURL(new Blob([b], { type: 'audio/wav' }));
})()`;

describe('audio contexts', () => {
  const nowy = (nazwa) => G(new Function(`return (async () => {
    window.${nazwa} = new AudioContext(); await stan(${nazwa}, 'running');
  })()`));
  const stanK = (nazwa) => new Function(`return ${nazwa}.state`);
  const PRZYPADKI = [
    {
      nazwa: 'a running context is suspended while muted and runs again after unmuting',
      kroki: [nowy('k'), WYCISZ, OCZEKUJ(stanK('k'), 'suspended'), WLACZ, OCZEKUJ(stanK('k'), 'running')],
    },
    {
      nazwa: 'a context that the game suspended before muting stays suspended after unmuting',
      kroki: [
        nowy('k'), G(() => k.suspend()), G(() => { window.od = __wywolania.length; }),
        WYCISZ, OCZEKUJ(stanK('k'), 'suspended'), WLACZ, OCZEKUJ(stanK('k'), 'suspended'),
        OCZEKUJ(() => __wywolania.length - od, 0),
      ],
    },
    {
      nazwa: 'a context that the game resumed while muted runs after unmuting',
      kroki: [
        nowy('k'), G(() => k.suspend()), WYCISZ,
        G(async () => { window.wynik = await k.resume(); }),
        OCZEKUJ(() => [k.state, window.wynik], ['suspended', undefined]),
        WLACZ, OCZEKUJ(stanK('k'), 'running'),
      ],
    },
    {
      nazwa: 'a context that the game suspended while muted stays suspended after unmuting',
      kroki: [
        nowy('k'), WYCISZ, G(() => { window.od = __wywolania.length; }),
        G(async () => { window.wynik = await k.suspend(); }),
        OCZEKUJ(() => [k.state, window.wynik, __wywolania.length - od], ['suspended', undefined, 0]),
        WLACZ, OCZEKUJ(stanK('k'), 'suspended'),
      ],
    },
    {
      nazwa: 'a context created while muted starts suspended and runs after unmuting',
      kroki: [
        WYCISZ, G(() => { window.k = new AudioContext(); }),
        OCZEKUJ(stanK('k'), 'suspended'), WLACZ, OCZEKUJ(stanK('k'), 'running'),
      ],
    },
    {
      nazwa: 'a context closed before a switch is dropped and nothing is called on it',
      kroki: [
        nowy('k'), nowy('inny'), G(() => k.close()), G(() => { window.od = __wywolania.length; }),
        WYCISZ, OCZEKUJ(() => [k.state, inny.state], ['closed', 'suspended']),
        WLACZ, OCZEKUJ(() => [k.state, inny.state], ['closed', 'running']),
        OCZEKUJ(() => __wywolania.slice(od).filter(([, c]) => c === k).length, 0),
      ],
    },
    {
      nazwa: 'a context closed while muted is not resumed',
      kroki: [
        nowy('k'), WYCISZ, G(() => k.close()), G(() => { window.od = __wywolania.length; }),
        WLACZ, OCZEKUJ(() => [k.state, __wywolania.length - od], ['closed', 0]),
      ],
    },
    {
      nazwa: 'a context made through the built-in constructor is not tracked',
      kroki: [
        G(async () => {
          window.k = new AudioContext.prototype.constructor();
          await stan(k, 'running');
        }),
        nowy('sledzony'),
        OCZEKUJ(() => [k instanceof AudioContext, k.resume === sledzony.resume], [true, true]),
        WYCISZ, OCZEKUJ(() => [k.state, sledzony.state], ['running', 'suspended']),
        WLACZ, OCZEKUJ(() => [k.state, sledzony.state], ['running', 'running']),
      ],
    },
    {
      nazwa: 'the added methods, called by the page, suspend a running context and resume only what they suspended',
      kroki: [
        nowy('k'), G(() => { k.__qvWstrzymaj(); }), OCZEKUJ(stanK('k'), 'suspended'),
        G(() => { k.__qvWznow(); }), OCZEKUJ(stanK('k'), 'running'),
        G(() => k.suspend()), G(() => { k.__qvWstrzymaj(); k.__qvWznow(); }), OCZEKUJ(stanK('k'), 'suspended'),
        G(() => {
          window.wyniki = [
            k.__qvWznow(), AudioContext.prototype.__qvWstrzymaj.call({}), AudioContext.prototype.__qvWznow.call(null),
          ];
        }),
        OCZEKUJ(() => [k.state, wyniki.length, wyniki.every((x) => x === undefined)], ['suspended', 3, true]),
      ],
    },
    {
      nazwa: 'an OfflineAudioContext is not affected',
      kroki: [
        G(() => { window.o = new OfflineAudioContext(1, 4410, 44100); }),
        WYCISZ,
        OCZEKUJ(() => [
          o instanceof AudioContext,
          Function.prototype.toString.call(OfflineAudioContext.prototype.resume).includes('[native code]'),
          Function.prototype.toString.call(OfflineAudioContext.prototype.suspend).includes('[native code]'),
        ], [false, true, true]),
        G(async () => { window.bufor = await o.startRendering(); }),
        OCZEKUJ(() => [o.state, bufor.length], ['closed', 4410]),
        WLACZ,
      ],
    },
  ];
  for (const { nazwa, kroki } of PRZYPADKI) {
    test(nazwa, async () => {
      const o = await otworz();
      await przebieg(o, kroki, nazwa);
      await o.zamknij();
    });
  }

  test('webkitAudioContext is replaced only when it is the built-in constructor', async (t) => {
    const WARIANTY = [
      { nazwa: 'the same constructor', przed: () => { window.webkitAudioContext = window.AudioContext; }, ten: true },
      { nazwa: 'another constructor', przed: () => { window.webkitAudioContext = function webkitAudioContext() {}; }, ten: false },
      { nazwa: 'absent', przed: () => {}, ten: false },
    ];
    for (const w of WARIANTY) {
      await t.test(w.nazwa, async () => {
        const o = await otworz({ przed: w.przed });
        assert.equal(await o.gra.evaluate(() => window.webkitAudioContext === window.AudioContext), w.ten);
        if (w.ten) {
          await przebieg(o, [
            G(async () => { window.k = new webkitAudioContext(); await stan(k, 'running'); }),
            WYCISZ, OCZEKUJ(() => k.state, 'suspended'),
          ], w.nazwa);
        }
        await o.zamknij();
      });
    }
  });

  test('the replaced constructor looks like the built-in one', async () => {
    const o = await otworz({ graHtml: gra('<iframe id="z" src="about:blank"></iframe>') });
    const wynik = await o.gra.evaluate(() => {
      // The nested blank frame is not acted on: its members are the built-in ones.
      const wb = document.getElementById('z').contentWindow;
      const k = new AudioContext();
      let bezNew;
      try { AudioContext(); } catch (e) { bezNew = e.constructor.name; }
      const atrybuty = (o, n) => {
        const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(o, n);
        return { writable, enumerable, configurable };
      };
      const wynik = {
        typ: typeof AudioContext,
        nazwa: AudioContext.name,
        dlugosc: AudioContext.length,
        prototyp: AudioContext.prototype === k.constructor.prototype,
        instancja: k instanceof AudioContext,
        bazowa: k instanceof BaseAudioContext,
        bezNew,
        okno: JSON.stringify(atrybuty(window, 'AudioContext')) === JSON.stringify(atrybuty(wb, 'AudioContext')),
        metody: ['resume', 'suspend'].map((n) => {
          const f = AudioContext.prototype[n];
          const g = wb.AudioContext.prototype[n];
          return f.name === g.name && f.length === g.length && !('prototype' in f) &&
            JSON.stringify(atrybuty(AudioContext.prototype, n)) ===
              JSON.stringify(atrybuty(wb.AudioContext.prototype, n));
        }),
        play: (() => {
          const f = HTMLMediaElement.prototype.play;
          const g = wb.HTMLMediaElement.prototype.play;
          return f.name === g.name && f.length === g.length && !('prototype' in f);
        })(),
        dodane: Object.getOwnPropertyNames(AudioContext.prototype)
          .filter((n) => !Object.getOwnPropertyNames(wb.AudioContext.prototype).includes(n)),
        media: Object.getOwnPropertyNames(HTMLMediaElement.prototype).length ===
          Object.getOwnPropertyNames(wb.HTMLMediaElement.prototype).length,
        globalne: Object.getOwnPropertyNames(window).filter((n) => !/^[0-9]+$/.test(n) &&
          !window.__globalneNaStarcie.includes(n) && !['znacznik', 'stan'].includes(n)),
      };
      k.close();
      return wynik;
    });
    assert.deepEqual(wynik, {
      typ: 'function', nazwa: 'AudioContext', dlugosc: 0, prototyp: true, instancja: true,
      bazowa: true, bezNew: 'TypeError', okno: true, metody: [true, true], play: true,
      dodane: ['__qvWstrzymaj', '__qvWznow'], media: true, globalne: [],
    });
    await o.zamknij();
  });

  test('without AudioContext or HTMLMediaElement the rest still works', async (t) => {
    const WARIANTY = [
      {
        nazwa: 'no AudioContext',
        przed: () => { delete window.AudioContext; },
        sprawdz: () => document.getElementById('a').muted,
      },
      {
        nazwa: 'no HTMLMediaElement',
        przed: () => { delete window.HTMLMediaElement; },
        sprawdz: () => window.k.state,
        kod: async () => { window.k = new AudioContext(); await stan(k, 'running'); },
        oczekiwane: 'suspended',
      },
    ];
    for (const w of WARIANTY) {
      await t.test(w.nazwa, async () => {
        const o = await otworz({ przed: w.przed });
        const pytanie = await o.strona.evaluate(() => window.__odebrane[0]?.dane);
        assert.deepEqual(pytanie, { quorvantaLauncher: 'dzwiek-pytanie' });
        if (w.kod) await o.gra.evaluate(w.kod);
        await o.wyslij(WYCISZ.launcher);
        assert.equal(await o.gra.evaluate(w.sprawdz), w.oczekiwane ?? true);
        await o.zamknij();
      });
    }
  });
});

describe('media elements', () => {
  const muted = (id) => new Function(`return document.getElementById('${id}').muted`);
  const PRZYPADKI = [
    {
      nazwa: 'elements in the document that never played are muted at the switch, and only their muted property changes',
      kroki: [
        G(() => { const a = document.getElementById('a'); a.volume = 0.5; }),
        WYCISZ,
        OCZEKUJ(() => {
          const a = document.getElementById('a');
          return [a.muted, document.getElementById('v').muted, a.volume, a.hasAttribute('muted')];
        }, [true, true, 0.5, false]),
        WLACZ,
        OCZEKUJ(() => [document.getElementById('a').muted, document.getElementById('v').muted], [false, false]),
      ],
    },
    {
      nazwa: 'an element that the game muted itself stays muted after unmuting',
      kroki: [
        G(() => { document.getElementById('a').muted = true; }),
        WYCISZ, OCZEKUJ(muted('a'), true), WLACZ,
        OCZEKUJ(() => [document.getElementById('a').muted, document.getElementById('v').muted], [true, false]),
      ],
    },
    {
      nazwa: 'an element muted in the markup stays muted after unmuting',
      html: '<audio id="m" muted></audio>',
      kroki: [WYCISZ, WLACZ, OCZEKUJ(() => {
        const m = document.getElementById('m');
        return [m.muted, m.hasAttribute('muted')];
      }, [true, true])],
    },
    {
      nazwa: 'an audio object outside the document is muted when it plays while muted',
      kroki: [
        G(new Function(`window.dzwiek = new Audio(${CISZA}); dzwiek.loop = true;`)),
        WYCISZ,
        OCZEKUJ(() => dzwiek.muted, false),
        G(async () => { await dzwiek.play(); }),
        OCZEKUJ(() => [dzwiek.muted, dzwiek.paused], [true, false]),
        WLACZ, OCZEKUJ(() => dzwiek.muted, false),
      ],
    },
    {
      nazwa: 'an audio object that played before muting is muted at the switch',
      kroki: [
        G(new Function(`window.dzwiek = new Audio(${CISZA}); return dzwiek.play();`)),
        WYCISZ, OCZEKUJ(() => dzwiek.muted, true),
        WLACZ, OCZEKUJ(() => dzwiek.muted, false),
      ],
    },
    {
      nazwa: 'an element inside a nested frame is not touched',
      html: '<iframe id="z" srcdoc="<audio id=w></audio>"></iframe>',
      kroki: [
        G(() => new Promise((r) => {
          const z = document.getElementById('z');
          if (z.contentDocument?.getElementById('w')) r(); else z.onload = r;
        })),
        G(() => { document.getElementById('z').contentDocument.getElementById('w').play().catch(() => {}); }),
        WYCISZ,
        OCZEKUJ(() => {
          const w = document.getElementById('z').contentWindow;
          return [w.document.getElementById('w').muted, typeof w.AudioContext.prototype.__qvWstrzymaj];
        }, [false, 'undefined']),
      ],
    },
    {
      nazwa: 'play called through the prototype on something else fails as the built-in does',
      kroki: [
        G(async () => {
          window.blad = await HTMLMediaElement.prototype.play.call({}).then(() => 'ok', (e) => e.name);
        }),
        WYCISZ,
        OCZEKUJ(() => [window.blad, document.getElementById('a').muted], ['TypeError', true]),
      ],
    },
  ];
  for (const { nazwa, kroki, html } of PRZYPADKI) {
    test(nazwa, async () => {
      const o = await otworz({ graHtml: gra(html ?? '') });
      await przebieg(o, kroki, nazwa);
      await o.zamknij();
    });
  }
});

describe('privacy of the script state', () => {
  test('a page that replaces the built-ins never receives the script state', async () => {
    // The game swaps every built-in that a careless script would hand its sets or its proxy
    // handler to, and records any set it did not make itself, or any object with its own
    // construct trap; then it plays, and the launcher mutes and unmutes it.
    const zatruj = () => {
      const wywolaj = Function.prototype.call.bind(Function.prototype.call);
      const zastosuj = Reflect.apply;
      const konstruuj = Reflect.construct;
      const opis = Object.getOwnPropertyDescriptor;
      const zdefiniuj = Object.defineProperty;
      const prototyp = Object.getPrototypeOf;
      const dopisz = Array.prototype.push;
      const Z = Set;
      const S = WeakSet;
      const dodajS = S.prototype.add;
      const maS = S.prototype.has;
      const moje = new S();
      const przechwycone = [];
      window.przechwycone = przechwycone;
      const rejestruj = (C) => new Proxy(C, {
        __proto__: null,
        construct(t, a, n) {
          const x = konstruuj(t, a, n);
          wywolaj(dodajS, moje, x);
          return x;
        },
      });
      window.Set = rejestruj(Z);
      window.WeakSet = rejestruj(S);
      const obcy = (x) => {
        if (x === null || typeof x !== 'object') return false;
        if (x instanceof Z || x instanceof S) return !wywolaj(maS, moje, x);
        return opis(x, 'construct') !== undefined;
      };
      const zglos = (co) => { wywolaj(dopisz, przechwycone, co); };
      const zlap = (o, n) => {
        const d = opis(o, n);
        const f = d.value;
        zdefiniuj(o, n, {
          value: function (...a) {
            if (obcy(this) || a.some(obcy)) zglos(String(n) + new Error().stack);
            return zastosuj(f, this, a);
          },
          writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
        });
      };
      const iteratorZbioru = prototyp(new Z().values());
      const iteratorTablicy = prototyp([].values());
      for (const n of ['add', 'delete', 'has', 'clear', 'forEach', 'values', 'keys', 'entries', Symbol.iterator]) zlap(Z.prototype, n);
      for (const n of ['add', 'delete', 'has']) zlap(S.prototype, n);
      zlap(iteratorZbioru, 'next');
      zlap(iteratorTablicy, 'next');
      for (const n of ['call', 'apply', 'bind']) zlap(Function.prototype, n);
      zlap(Promise.prototype, 'then');
      zlap(Promise, 'resolve');
      zlap(Reflect, 'construct');
      zlap(Reflect, 'apply');
      zlap(Document.prototype, 'querySelectorAll');
      zlap(Array.prototype, 'forEach');
      // Traps that a handler with a prototype would find here. "get" and "set" are also fields
      // of property descriptors, so they stand only while the game touches the constructor.
      const pulapka = (n) => zdefiniuj(Object.prototype, n, {
        configurable: true,
        get() {
          if (obcy(this)) zglos('trap ' + n);
          return undefined;
        },
      });
      for (const n of ['has', 'apply', 'getPrototypeOf', 'getOwnPropertyDescriptor', 'ownKeys', 'deleteProperty', 'isExtensible', 'defineProperty']) pulapka(n);
      window.zPulapkami = (f) => {
        pulapka('get');
        pulapka('set');
        try { return f(); } finally { delete Object.prototype.get; delete Object.prototype.set; }
      };
    };
    const graHtml = gra(`<script>(${zatruj})();</script>`);
    const o = await otworz({ graHtml });
    await przebieg(o, [
      G(() => new Promise((r) => {
        window.k = zPulapkami(() => {
          const k = new AudioContext();
          void AudioContext.prototype;
          void (k instanceof AudioContext);
          void ('x' in AudioContext);
          void Object.getPrototypeOf(AudioContext);
          void Object.getOwnPropertyNames(AudioContext);
          void Object.getOwnPropertyDescriptor(AudioContext, 'prototype');
          void Object.isExtensible(AudioContext);
          AudioContext.x = 1;
          delete AudioContext.x;
          try { AudioContext(); } catch (e) { /* as the built-in */ }
          return k;
        });
        k.onstatechange = () => k.state === 'running' && r();
      })),
      G(new Function(`window.dzwiek = new Audio(${CISZA}); dzwiek.loop = true; return dzwiek.play();`)),
      WYCISZ,
      G(() => {
        window.k2 = new AudioContext();
        k.resume();
        k2.suspend();
        document.getElementById('a').play().catch(() => {});
      }),
      OCZEKUJ(() => [k.state, dzwiek.muted, document.getElementById('a').muted], ['suspended', true, true]),
      WLACZ,
      OCZEKUJ(() => [k.state, dzwiek.muted, document.getElementById('a').muted], ['running', false, false]),
      OCZEKUJ(() => window.przechwycone, []),
    ], 'poisoned built-ins');
    await o.zamknij();
  });
});
