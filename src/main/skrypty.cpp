#include "main/skrypty.h"

#include <cstdio>

#include "konfiguracja/stale.h"
#include "main/dzwiek_js.h"
#include "main/glowne_okno.h"
#include "platform/utf8.h"

namespace quorvanta {

namespace {

// The token stands bare where an expression belongs, because it is replaced by a literal that
// carries its own quotes.
constexpr std::string_view ZNACZNIK_LAUNCHERA = "__LAUNCHER__";

// Control characters, line and paragraph separators, and the invisible format characters
// (zero-width, bidirectional controls, byte-order mark) that would hide in a script's text.
bool niedrukowalny(char32_t znak) {
  return znak < 0x20 || (znak >= 0x7F && znak <= 0x9F) || znak == 0xAD || znak == 0x061C || znak == 0x180E ||
         (znak >= 0x200B && znak <= 0x200F) || (znak >= 0x2028 && znak <= 0x202E) ||
         (znak >= 0x2060 && znak <= 0x206F) || znak == 0xFEFF || (znak >= 0xFFF9 && znak <= 0xFFFB);
}

// Scans left to right and resumes after each replaced match, so the inserted text is never
// searched again; e.g. "a__LAUNCHER__b" with X gives "aXb".
std::string zastap_wszystkie(std::string_view tekst, std::string_view szukany, std::string_view nowy) {
  std::string wynik;
  wynik.reserve(tekst.size());
  while (true) {
    const auto pozycja = tekst.find(szukany);
    if (pozycja == std::string_view::npos) break;
    wynik.append(tekst.substr(0, pozycja));
    wynik.append(nowy);
    tekst.remove_prefix(pozycja + szukany.size());
  }
  wynik.append(tekst);
  return wynik;
}

}  // namespace

std::string zacytuj(std::string_view wartosc) {
  std::string wynik = "\"";
  while (!wartosc.empty()) {
    // An invalid sequence gives U+FFFD for its first byte alone; the rest is read again.
    const auto odczyt = platform::next_code_point(wartosc, 0);
    const char32_t znak = odczyt.value;
    // An invalid byte advances by one, so each turn consumes input.
    wartosc.remove_prefix(odczyt.valid ? odczyt.length : 1);
    switch (znak) {
      case U'"': wynik += "\\\""; break;
      case U'\\': wynik += "\\\\"; break;
      case U'\0': wynik += "\\0"; break;
      case U'\t': wynik += "\\t"; break;
      case U'\r': wynik += "\\r"; break;
      case U'\n': wynik += "\\n"; break;
      default:
        if (niedrukowalny(znak)) {
          char bufor[16];
          std::snprintf(bufor, sizeof bufor, "\\u{%x}", static_cast<unsigned>(znak));
          wynik += bufor;
        } else {
          // Every other character, including U+FFFD from invalid bytes, is written back as UTF-8.
          platform::append_utf8(wynik, znak);
        }
    }
  }
  wynik += '"';
  return wynik;
}

std::string skrypt_aplikacji() {
  // The property is defined only when the document's origin equals the launcher origin. A
  // defineProperty call that gives only a value leaves it non-writable and non-configurable, and
  // the object is frozen.
  std::string skrypt = "if (location.origin === ";
  skrypt += zacytuj(tekst_pochodzenia_launchera());
  skrypt += ") { Object.defineProperty(window, 'quorvantaAplikacja', { value: Object.freeze({ wersja: ";
  skrypt += zacytuj(WERSJA_PROGRAMU);
  skrypt += ", platforma: ";
  skrypt += zacytuj(NAZWA_PLATFORMY);
  skrypt += " }) }); }";
  return skrypt;
}

std::string skrypt_dzwieku() {
  return zastap_wszystkie(SKRYPT_DZWIEKU_ZRODLO, ZNACZNIK_LAUNCHERA, zacytuj(tekst_pochodzenia_launchera()));
}

}  // namespace quorvanta
