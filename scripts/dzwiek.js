// Lets the launcher page mute and unmute a game shown in one of its frames. Runs at the start of
// every document in every frame, before the document's own scripts; acts only in a frame placed
// directly in a launcher page. All state stays inside this call: the page sees only the members
// that are replaced or added below.
(function () {
  'use strict';

  const LAUNCHER = __LAUNCHER__;

  if (window === window.top || window.parent !== window.top) return;
  const przodkowie = location.ancestorOrigins;
  if (!przodkowie || przodkowie[0] !== LAUNCHER) return;

  // Built-ins taken now, before any page script can replace them: the private sets below must
  // never be handed to a function that the page can swap in. wywolaj(f, ten, a) calls f with
  // this = ten and looks nothing up at the time of the call.
  const wywolaj = Function.prototype.call.bind(Function.prototype.call);
  const dodaj = Set.prototype.add;
  const usun = Set.prototype.delete;
  const oproznij = Set.prototype.clear;
  const kazdy = Set.prototype.forEach;
  const dodajSlabo = WeakSet.prototype.add;
  const maSlabo = WeakSet.prototype.has;
  const usunSlabo = WeakSet.prototype.delete;
  const potem = Promise.prototype.then;
  const spelnij = Promise.resolve;
  const Obietnica = Promise;
  const konstruuj = Reflect.construct;
  const zdefiniuj = Object.defineProperty;
  const opis = Object.getOwnPropertyDescriptor;
  const prototypOd = Object.getPrototypeOf;
  const wybierz = Document.prototype.querySelectorAll;

  let wyciszona = false;
  const konteksty = new Set();
  const doWznowienia = new WeakSet();
  const media = new Set();
  const wyciszonePrzezLauncher = new Set();

  const nic = () => {};
  const bezBledu = (obietnica) => { wywolaj(potem, obietnica, undefined, nic); };
  const spelniona = () => wywolaj(spelnij, Obietnica, undefined);

  // Replaces a prototype method and keeps the property's own attributes.
  const zastap = (prototyp, nazwa, funkcja) => {
    const stary = opis(prototyp, nazwa);
    zdefiniuj(prototyp, nazwa, {
      value: funkcja,
      writable: stary ? stary.writable : true,
      enumerable: stary ? stary.enumerable : false,
      configurable: stary ? stary.configurable : true,
    });
  };

  // The built-in getter of an accessor found along a prototype chain.
  const pobieracz = (prototyp, nazwa) => {
    for (let p = prototyp; p; p = prototypOd(p)) {
      const d = opis(p, nazwa);
      if (d) return d.get;
    }
    return undefined;
  };

  let wstrzymaj = nic;
  let wznow = nic;
  let stan = () => undefined;

  if (window.AudioContext) {
    const Wbudowany = window.AudioContext;
    const prototyp = Wbudowany.prototype;
    const wbWznow = prototyp.resume;
    const wbWstrzymaj = prototyp.suspend;
    const wbStan = pobieracz(prototyp, 'state');
    // Reading the state through the built-in getter also tells a real context from anything else.
    stan = (k) => {
      try { return wywolaj(wbStan, k); } catch (e) { return undefined; }
    };

    wstrzymaj = (k) => {
      if (stan(k) !== 'running') return;
      wywolaj(dodajSlabo, doWznowienia, k);
      bezBledu(wywolaj(wbWstrzymaj, k));
    };
    wznow = (k) => {
      if (!wywolaj(maSlabo, doWznowienia, k)) return;
      wywolaj(usunSlabo, doWznowienia, k);
      bezBledu(wywolaj(wbWznow, k));
    };

    // The handler has no prototype, so no trap can be slipped in through Object.prototype.
    const pelnomocnik = new Proxy(Wbudowany, {
      __proto__: null,
      construct(cel, argumenty, nowyCel) {
        const k = konstruuj(Wbudowany, argumenty, nowyCel);
        wywolaj(dodaj, konteksty, k);
        if (wyciszona) {
          wywolaj(dodajSlabo, doWznowienia, k);
          bezBledu(wywolaj(wbWstrzymaj, k));
        }
        return k;
      },
    });

    const metody = {
      resume() {
        if (!wyciszona || stan(this) === undefined) return wywolaj(wbWznow, this);
        wywolaj(dodajSlabo, doWznowienia, this);
        return spelniona();
      },
      suspend() {
        if (!wyciszona || stan(this) === undefined) return wywolaj(wbWstrzymaj, this);
        wywolaj(usunSlabo, doWznowienia, this);
        return spelniona();
      },
      __qvWstrzymaj() { wstrzymaj(this); },
      __qvWznow() { wznow(this); },
    };
    zastap(prototyp, 'resume', metody.resume);
    zastap(prototyp, 'suspend', metody.suspend);
    zastap(prototyp, '__qvWstrzymaj', metody.__qvWstrzymaj);
    zastap(prototyp, '__qvWznow', metody.__qvWznow);

    if (window.webkitAudioContext === Wbudowany) window.webkitAudioContext = pelnomocnik;
    window.AudioContext = pelnomocnik;
  }

  const wycisz = (element) => {
    if (!element.muted) {
      element.muted = true;
      wywolaj(dodaj, wyciszonePrzezLauncher, element);
    }
  };

  if (window.HTMLMediaElement) {
    const wbGraj = HTMLMediaElement.prototype.play;
    const wbWyciszony = pobieracz(HTMLMediaElement.prototype, 'muted');
    const jestMedium = (x) => {
      try { wywolaj(wbWyciszony, x); return true; } catch (e) { return false; }
    };
    zastap(HTMLMediaElement.prototype, 'play', {
      play() {
        if (jestMedium(this)) {
          wywolaj(dodaj, media, this);
          if (wyciszona) wycisz(this);
        }
        return wywolaj(wbGraj, this);
      },
    }.play);
  }

  const ustaw = (wyciszyc) => {
    if (wyciszyc === wyciszona) return;
    wyciszona = wyciszyc;
    wywolaj(kazdy, konteksty, (k) => {
      if (stan(k) === 'closed') wywolaj(usun, konteksty, k);
      else if (wyciszyc) wstrzymaj(k);
      else wznow(k);
    });
    if (wyciszyc) {
      const wDokumencie = wywolaj(wybierz, document, 'audio, video');
      for (let i = 0; i < wDokumencie.length; i++) wywolaj(dodaj, media, wDokumencie[i]);
      wywolaj(kazdy, media, wycisz);
    } else {
      wywolaj(kazdy, wyciszonePrzezLauncher, (element) => { element.muted = false; });
      wywolaj(oproznij, wyciszonePrzezLauncher);
    }
  };

  window.addEventListener('message', (zdarzenie) => {
    if (zdarzenie.source !== window.parent || zdarzenie.origin !== LAUNCHER) return;
    const dane = zdarzenie.data;
    if (dane && dane.quorvantaLauncher === 'dzwiek') ustaw(!dane.wlaczony);
  });

  window.parent.postMessage({ quorvantaLauncher: 'dzwiek-pytanie' }, LAUNCHER);
})();
