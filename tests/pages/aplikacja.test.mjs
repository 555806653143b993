// The program-description script in Chromium, with the launcher origin set to a test origin. The
// test browser runs it in every frame; the launcher asks for top-level documents only, so the
// origin test is what these cases prove.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { skryptAplikacji, uruchom } from './pomocnik.mjs';

const L = 'https://launcher.quorvanta.test';

let srodowisko;
let strona;
before(async () => {
  srodowisko = await uruchom();
  const kontekst = await srodowisko.przegladarka.newContext({ ignoreHTTPSErrors: true });
  await kontekst.addInitScript({ content: skryptAplikacji(L) });
  strona = await kontekst.newPage();
});
after(async () => {
  await srodowisko?.zamknij();
});

const PUSTA = '<!doctype html><meta charset="utf-8"><title>strona</title>';

async function otworz(adres, tresc = PUSTA) {
  const { serwer } = srodowisko;
  const wlasciwy = adres.replace('PORT', serwer.port);
  serwer.ustaw(wlasciwy, tresc);
  await strona.goto(wlasciwy);
  return wlasciwy;
}

describe('quorvantaAplikacja', () => {
  test('the script text is made of the fixed pieces and the quoted values', () => {
    assert.equal(
      skryptAplikacji('https://launcher.quorvanta.pl', '1.0.3', 'linux'),
      'if (location.origin === "https://launcher.quorvanta.pl") { Object.defineProperty(window, ' +
        '\'quorvantaAplikacja\', { value: Object.freeze({ wersja: "1.0.3", platforma: "linux" }) }); }',
    );
  });

  const Z_OBIEKTEM = [
    `${L}/`,
    `${L}:443/`,
    `${L}/gry/lista?widok=1#gora`,
    'https://LAUNCHER.Quorvanta.test/',
  ];
  for (const adres of Z_OBIEKTEM) {
    test(`a document at ${adres} gets the frozen description`, async () => {
      await otworz(adres);
      const wynik = await strona.evaluate(() => {
        const d = Object.getOwnPropertyDescriptor(window, 'quorvantaAplikacja');
        return {
          pochodzenie: location.origin,
          wartosc: { ...d.value },
          zamrozony: Object.isFrozen(d.value),
          writable: d.writable,
          enumerable: d.enumerable,
          configurable: d.configurable,
          wKluczach: Object.keys(window).includes('quorvantaAplikacja'),
        };
      });
      assert.deepEqual(wynik, {
        pochodzenie: L,
        wartosc: { wersja: '1.0.3', platforma: 'linux' },
        zamrozony: true,
        writable: false,
        enumerable: false,
        configurable: false,
        wKluczach: false,
      });
    });
  }

  test('page scripts can neither replace the member nor change the object', async () => {
    await otworz(`${L}/zmiany`);
    const luzny = await strona.evaluate(() => {
      window.quorvantaAplikacja = { wersja: '9.9.9' };
      quorvantaAplikacja.wersja = '9.9.9';
      quorvantaAplikacja.nowe = 1;
      delete quorvantaAplikacja.platforma;
      const usuniety = delete window.quorvantaAplikacja;
      return { usuniety, ...quorvantaAplikacja };
    });
    assert.deepEqual(luzny, { usuniety: false, wersja: '1.0.3', platforma: 'linux' });
    const scisly = await strona.evaluate(() => {
      'use strict';
      const proby = [
        () => { window.quorvantaAplikacja = {}; },
        () => { window.quorvantaAplikacja.wersja = '9.9.9'; },
        () => { window.quorvantaAplikacja.nowe = 1; },
        () => { delete window.quorvantaAplikacja.wersja; },
        () => { delete window.quorvantaAplikacja; },
        () => { Object.defineProperty(window, 'quorvantaAplikacja', { value: 1 }); },
        () => { Object.setPrototypeOf(window.quorvantaAplikacja, { wersja: '9.9.9' }); },
      ];
      return proby.map((p) => {
        try { p(); return 'ok'; } catch (e) { return e.constructor.name; }
      });
    });
    assert.deepEqual(scisly, Array(7).fill('TypeError'));
  });

  const BEZ_OBIEKTU = [
    ['the same host over http', 'http://launcher.quorvanta.test/'],
    ['the same host with another port', `${L}:8443/`],
    ['another sub-domain of the domain', 'https://sklep.quorvanta.test/'],
    ['the domain itself', 'https://quorvanta.test/'],
    ['a host that only ends in the launcher host', 'https://xlauncher.quorvanta.test/'],
    ['a local page', 'http://127.0.0.1:PORT/'],
  ];
  for (const [nazwa, adres] of BEZ_OBIEKTU) {
    test(`${nazwa} gets nothing`, async () => {
      await otworz(adres);
      assert.equal(await strona.evaluate(() => 'quorvantaAplikacja' in window), false);
    });
  }

  test('the embedded pages at a local origin get nothing', async () => {
    // The shell serves them at its own scheme; a loopback host stands in for it here.
    const { serwer } = srodowisko;
    for (const plik of ['aktualizacja.html', 'index.html']) {
      const adres = serwer.ustawPlik(`http://app.localhost:${serwer.port}/${plik}`, plik);
      await strona.goto(adres);
      assert.equal(await strona.evaluate(() => 'quorvantaAplikacja' in window), false, plik);
    }
  });

  test('a frame of another origin inside a launcher page gets nothing', async () => {
    const { serwer } = srodowisko;
    const ramka = serwer.ustaw('https://gra.example.test/opis/gra.html', PUSTA);
    await otworz(`${L}/z-ramka`, `${PUSTA}<iframe src="${ramka}"></iframe>`);
    assert.equal(await strona.evaluate(() => typeof quorvantaAplikacja), 'object');
    const gra = strona.frames().find((f) => f.url() === ramka);
    assert.equal(await gra.evaluate(() => 'quorvantaAplikacja' in window), false);
  });
});
