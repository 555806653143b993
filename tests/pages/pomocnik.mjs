// Shared fixture of the page tests: one local server that answers for any host name (plain HTTP,
// and HTTPS through CONNECT, so Chromium can use it as its proxy), Debian's Chromium driven
// headless, and the injected scripts built the way the launcher builds them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const tutaj = path.dirname(fileURLToPath(import.meta.url));
export const KORZEN = path.resolve(tutaj, '..', '..');
export const DIST = path.join(KORZEN, 'dist');
export const SKRYPTY = path.join(KORZEN, 'scripts');

// A value written as a double-quoted script string literal, as the launcher writes it.
export function zacytuj(wartosc) {
  let wynik = '"';
  for (const znak of wartosc) {
    const kod = znak.codePointAt(0);
    if (znak === '"' || znak === '\\') wynik += '\\' + znak;
    else if (kod === 0) wynik += '\\0';
    else if (znak === '\t') wynik += '\\t';
    else if (znak === '\r') wynik += '\\r';
    else if (znak === '\n') wynik += '\\n';
    else if (kod < 0x20 || (kod >= 0x7f && kod <= 0x9f)) wynik += '\\u{' + kod.toString(16) + '}';
    else wynik += znak;
  }
  return wynik + '"';
}

export function skryptAplikacji(pochodzenie, wersja = '1.0.3', platforma = 'linux') {
  return (
    'if (location.origin === ' + zacytuj(pochodzenie) +
    ") { Object.defineProperty(window, 'quorvantaAplikacja', { value: Object.freeze({ wersja: " +
    zacytuj(wersja) + ', platforma: ' + zacytuj(platforma) + ' }) }); }'
  );
}

export function skryptDzwieku(pochodzenie) {
  const tekst = readFileSync(path.join(SKRYPTY, 'dzwiek.js'), 'utf8');
  return tekst.split('__LAUNCHER__').join(zacytuj(pochodzenie));
}

// A throw-away certificate for every test host; Chromium is told to accept it.
function certyfikat() {
  const katalog = mkdtempSync(path.join(tmpdir(), 'qv-strony-tls-'));
  try {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-days', '2', '-subj', '/CN=quorvanta.test',
      '-addext', 'subjectAltName=DNS:*.quorvanta.test,DNS:quorvanta.test,DNS:*.example.test',
      '-keyout', path.join(katalog, 'klucz.pem'), '-out', path.join(katalog, 'cert.pem'),
    ], { stdio: 'ignore' });
    return {
      key: readFileSync(path.join(katalog, 'klucz.pem')),
      cert: readFileSync(path.join(katalog, 'cert.pem')),
    };
  } finally {
    rmSync(katalog, { recursive: true, force: true });
  }
}

const TYPY = { '.html': 'text/html; charset=utf-8', '.png': 'image/png', '.js': 'text/javascript' };

// The request's address as the page sees it: scheme, host, port and path, without the query.
function klucz(adres) {
  const u = new URL(adres);
  return u.origin + u.pathname;
}

export class Serwer {
  #strony = new Map();
  #http;
  #tls;
  zapytania = [];
  port = 0;

  // Serves `tresc` (text or a Buffer) at `adres`, whatever its query and fragment.
  ustaw(adres, tresc, typ = 'text/html; charset=utf-8') {
    this.#strony.set(klucz(adres), { tresc, typ });
    return adres;
  }

  // Serves a file of dist/ at `adres`.
  ustawPlik(adres, plik) {
    const sciezka = path.join(DIST, plik);
    this.#strony.set(klucz(adres), {
      plik: sciezka,
      typ: TYPY[path.extname(plik)] ?? 'application/octet-stream',
    });
    return adres;
  }

  #odpowiedz(schemat, zadanie, odpowiedz) {
    const adres = /^https?:\/\//.test(zadanie.url)
      ? zadanie.url
      : `${schemat}://${zadanie.headers.host}${zadanie.url}`;
    this.zapytania.push(adres);
    const strona = this.#strony.get(klucz(adres));
    if (!strona || (strona.plik && !existsSync(strona.plik))) {
      odpowiedz.writeHead(404, { 'content-type': 'text/plain' }).end('brak');
      return;
    }
    const tresc = strona.plik ? readFileSync(strona.plik) : strona.tresc;
    odpowiedz.writeHead(200, { 'content-type': strona.typ, 'cache-control': 'no-store' }).end(tresc);
  }

  async start() {
    this.#tls = https.createServer(certyfikat(), (z, o) => this.#odpowiedz('https', z, o));
    this.#http = http.createServer((z, o) => this.#odpowiedz('http', z, o));
    // Every tunnel ends here, whatever host and port it names: nothing leaves the machine.
    this.#http.on('connect', (zadanie, gniazdo, poczatek) => {
      gniazdo.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (poczatek.length) gniazdo.unshift(poczatek);
      this.#tls.emit('connection', gniazdo);
    });
    await new Promise((gotowe, blad) => {
      this.#http.once('error', blad);
      this.#http.listen(0, '127.0.0.1', gotowe);
    });
    this.port = this.#http.address().port;
    if (!this.port) throw new Error('the page server did not start');
    return this;
  }

  async stop() {
    this.#http?.closeAllConnections();
    this.#tls?.closeAllConnections?.();
    await new Promise((gotowe) => (this.#http ? this.#http.close(gotowe) : gotowe()));
  }
}

export const FLAGI = [
  '--no-sandbox', '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// Chromium with a fresh profile (playwright-core makes a temporary one for every launch), every
// request sent to the local server, and no name resolved outside this machine.
export async function uruchom() {
  const serwer = await new Serwer().start();
  const przegladarka = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      ...FLAGI,
      `--proxy-server=http://127.0.0.1:${serwer.port}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost, EXCLUDE *.localhost',
    ],
  });
  return {
    serwer,
    przegladarka,
    async zamknij() {
      await przegladarka.close();
      await serwer.stop();
    },
  };
}
