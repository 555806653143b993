// The update page and the offline page in Chromium: texts by browser language, the version call,
// the endless bar, the retry button, and screenshots at the window's size for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { KORZEN, uruchom } from './pomocnik.mjs';

const ADRES_LAUNCHERA = 'https://launcher.quorvanta.pl/';
const ZRZUTY = path.join(KORZEN, 'build', 'zrzuty-stron');

let srodowisko;
let lokalny;
before(async () => {
  srodowisko = await uruchom();
  lokalny = `http://app.localhost:${srodowisko.serwer.port}`;
  const { serwer } = srodowisko;
  for (const plik of ['aktualizacja.html', 'index.html', 'wilk.png']) serwer.ustawPlik(`${lokalny}/${plik}`, plik);
});
after(async () => {
  await srodowisko?.zamknij();
});

// A tab whose browser language is `jezyk`; null leaves navigator.language absent, as some
// embedders report it.
async function karta(jezyk, opcje = {}) {
  const ustawienia = { viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true, ...opcje };
  if (jezyk) ustawienia.locale = jezyk;
  const kontekst = await srodowisko.przegladarka.newContext(ustawienia);
  if (!jezyk) {
    await kontekst.addInitScript({
      content: `Object.defineProperty(Navigator.prototype, 'language', { get: () => ${JSON.stringify(jezyk ?? undefined)}, configurable: true });`,
    });
  }
  const strona = await kontekst.newPage();
  const zapytania = [];
  strona.on('request', (z) => zapytania.push(z.url()));
  return { kontekst, strona, zapytania };
}

const status = () => document.getElementById('status').textContent;

describe('update page', () => {
  const JEZYKI = [
    { jezyk: 'pl-PL', polski: true },
    { jezyk: 'PL', polski: true },
    { jezyk: 'pl', polski: true },
    { jezyk: 'en-US', polski: false },
    { jezyk: 'de', polski: false },
    { jezyk: '', polski: false },
    { jezyk: null, polski: false },
  ];
  for (const { jezyk, polski } of JEZYKI) {
    test(`browser language ${JSON.stringify(jezyk)}`, async () => {
      const { kontekst, strona, zapytania } = await karta(jezyk);
      await strona.goto(`${lokalny}/aktualizacja.html`);
      assert.equal(await strona.evaluate(() => navigator.language), jezyk ?? undefined);
      assert.equal(await strona.evaluate(status), polski ? 'Sprawdzanie aktualizacji' : 'Checking for updates');
      assert.equal(await strona.evaluate(() => window.pobieranieWersji.length), 1);
      await strona.evaluate(() => window.pobieranieWersji('1.0.4'));
      assert.equal(await strona.evaluate(status), polski ? 'Pobieranie wersji 1.0.4' : 'Downloading version 1.0.4');
      // The update task calls it again with each new download; the text is replaced, not added.
      await strona.evaluate(() => window.pobieranieWersji && window.pobieranieWersji('2.0.0-rc1'));
      assert.equal(await strona.evaluate(status), polski ? 'Pobieranie wersji 2.0.0-rc1' : 'Downloading version 2.0.0-rc1');
      // The page asks for nothing but its logo.
      assert.deepEqual(zapytania, [`${lokalny}/aktualizacja.html`, `${lokalny}/wilk.png`]);
      await kontekst.close();
    });
  }

  test('the language is decided once, when the page is parsed', async () => {
    const { kontekst, strona } = await karta('de');
    await strona.goto(`${lokalny}/aktualizacja.html`);
    await strona.evaluate(() => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => 'pl-PL', configurable: true });
      window.pobieranieWersji('1.0.4');
    });
    assert.equal(await strona.evaluate(status), 'Downloading version 1.0.4');
    await kontekst.close();
  });

  test('the bar moves from the first frame on, for ever, whatever the status line shows', async () => {
    const { kontekst, strona } = await karta('pl-PL');
    await strona.goto(`${lokalny}/aktualizacja.html`);
    const animacja = async () => {
      const pasek = document.querySelector('.pasek');
      const [a, ...reszta] = document.getAnimations();
      const t = a.effect.getComputedTiming();
      const przed = a.currentTime;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return {
        ile: reszta.length + 1,
        wPasku: a.effect.target.parentElement === pasek,
        stan: a.playState,
        biegnie: a.currentTime > przed,
        czas: t.duration,
        powtorzenia: t.iterations,
        klatki: a.effect.getKeyframes().map((k) => [k.transform, k.easing]),
        szerokosc: getComputedStyle(a.effect.target).width,
      };
    };
    const oczekiwane = {
      ile: 1, wPasku: true, stan: 'running', biegnie: true, czas: 1100, powtorzenia: Infinity,
      klatki: [['translateX(-100%)', 'ease-in-out'], ['translateX(250%)', 'ease-in-out']],
      szerokosc: '72px',
    };
    assert.deepEqual(await strona.evaluate(animacja), oczekiwane);
    await strona.evaluate(() => window.pobieranieWersji('1.0.4'));
    assert.deepEqual(await strona.evaluate(animacja), oczekiwane);
    await kontekst.close();
  });
});

describe('offline page', () => {
  const ADRESY = [
    (lok) => `${lok}/`,
    (lok) => `${lok}/index.html`,
    (lok) => `${lok}/gdziekolwiek/dalej?x=1#y`,
    () => 'https://launcher.quorvanta.test/index.html',
    () => 'https://inny.quorvanta.test/brak?kod=1',
  ];
  for (const adres of ADRESY) {
    test(`the button loads the launcher site from ${adres('local')}`, async () => {
      const { serwer } = srodowisko;
      const gdzie = adres(lokalny);
      serwer.ustawPlik(gdzie, 'index.html');
      const { kontekst, strona, zapytania } = await karta('en-US');
      // The launcher site is answered here: nothing leaves the machine.
      await strona.route(`${ADRES_LAUNCHERA}**`, (r) => r.fulfill({
        status: 200, contentType: 'text/html', body: '<!doctype html><title>launcher</title>',
      }));
      await strona.goto(gdzie);
      assert.equal(await strona.evaluate(() => document.documentElement.lang), 'pl');
      assert.deepEqual(zapytania, [gdzie.split('#')[0]]);
      await Promise.all([strona.waitForURL(ADRES_LAUNCHERA), strona.click('#ponow')]);
      assert.equal(strona.url(), ADRES_LAUNCHERA);
      assert.equal(await strona.title(), 'launcher');
      await kontekst.close();
    });
  }

  test('the button is a plain button with its label', async () => {
    const { kontekst, strona } = await karta('en-US');
    await strona.goto(`${lokalny}/index.html`);
    const przycisk = await strona.evaluate(() => {
      const b = document.getElementById('ponow');
      return { typ: b.type, tekst: b.textContent, w: document.querySelector('h1').textContent };
    });
    assert.deepEqual(przycisk, { typ: 'button', tekst: 'Spróbuj ponownie', w: 'BRAK POŁĄCZENIA' });
    await kontekst.close();
  });
});

describe('screenshots', () => {
  test('both pages at 1280 × 800', async () => {
    mkdirSync(ZRZUTY, { recursive: true });
    const { kontekst, strona } = await karta('pl-PL');
    for (const [plik, nazwa] of [['aktualizacja.html', 'aktualizacja'], ['index.html', 'index']]) {
      await strona.goto(`${lokalny}/${plik}`);
      await strona.screenshot({ path: path.join(ZRZUTY, `${nazwa}.png`) });
    }
    await strona.goto(`${lokalny}/aktualizacja.html`);
    await strona.evaluate(() => window.pobieranieWersji('1.0.4'));
    await strona.screenshot({ path: path.join(ZRZUTY, 'aktualizacja-pobieranie.png') });
    await strona.goto(`${lokalny}/index.html`);
    await strona.hover('#ponow');
    await strona.screenshot({ path: path.join(ZRZUTY, 'index-wskazany.png') });
    assert.deepEqual(strona.viewportSize(), { width: 1280, height: 800 });
    await kontekst.close();
  });
});
