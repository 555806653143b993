#include "main/okno.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "konfiguracja/stale.h"
#include "main/dzwiek_js.h"
#include "main/linki.h"
#include "main/nawigacja.h"
#include "main/przekazanie.h"
#include "main/zadanie_aktualizacji.h"
#include "platform/fail_fast.h"
#include "platform/utf8.h"
#include "shell/plugins/plugins.h"

namespace quorvanta {

namespace {

constexpr std::string_view ZNACZNIK_LAUNCHERA = "__LAUNCHER__";
constexpr std::string_view STRONA_STARTOWA = "aktualizacja.html";
constexpr shell::LogicalSize ROZMIAR_OKNA{1280, 800};
constexpr shell::LogicalSize MINIMALNY_ROZMIAR_OKNA{900, 600};
constexpr shell::Color KOLOR_TLA{11, 11, 12, 255};

// Control characters, line and paragraph separators, and the invisible format characters
// (zero-width, bidirectional controls, byte-order mark) that would hide in a script's text.
bool niedrukowalny(char32_t znak) {
  return znak < 0x20 || (znak >= 0x7F && znak <= 0x9F) || znak == 0xAD || znak == 0x061C || znak == 0x180E ||
         (znak >= 0x200B && znak <= 0x200F) || (znak >= 0x2028 && znak <= 0x202E) ||
         (znak >= 0x2060 && znak <= 0x206F) || znak == 0xFEFF || (znak >= 0xFFF9 && znak <= 0xFFFB);
}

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

platform::Url adres_launchera() {
  auto adres = platform::parse_url(TEKST_ADRESU_LAUNCHERA);
  if (!adres) platform::fail_fast("adres launchera: " + platform::url_error_text(adres.error()));
  return std::move(*adres);
}

std::string tekst_pochodzenia_launchera() { return platform::url_origin(adres_launchera()).ascii(); }

std::string zacytuj(std::string_view wartosc) {
  std::string wynik = "\"";
  while (!wartosc.empty()) {
    // An invalid sequence gives U+FFFD for its first byte alone; the rest is read again.
    const auto odczyt = platform::next_code_point(wartosc, 0);
    const char32_t znak = odczyt.value;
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
          platform::append_utf8(wynik, znak);
        }
    }
  }
  wynik += '"';
  return wynik;
}

std::string skrypt_aplikacji() {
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

platform::Expected<void> przygotuj(shell::AppHandle& app) {
  return przygotuj(app, [](shell::AppHandle kopia) { zadanie_aktualizacji(std::move(kopia)); });
}

platform::Expected<void> przygotuj(shell::AppHandle& app, std::function<void(shell::AppHandle)> zadanie) {
  shell::WindowConfig opis;
  opis.label = std::string(ETYKIETA_OKNA);
  opis.start_page = std::string(STRONA_STARTOWA);
  opis.title = std::string(NAZWA_PRODUKTU);
  opis.inner_size = ROZMIAR_OKNA;
  opis.min_inner_size = MINIMALNY_ROZMIAR_OKNA;
  opis.center = true;
  opis.background_color = KOLOR_TLA;
  opis.init_scripts.push_back({skrypt_aplikacji(), shell::ScriptFrames::MainFrameOnly});
  opis.init_scripts.push_back({skrypt_dzwieku(), shell::ScriptFrames::AllFrames});
  opis.on_navigation = [kopia = app](const platform::Url& adres) { return na_nawigacje(kopia, adres); };
  opis.on_new_window = [kopia = app](const platform::Url& adres, const shell::NewWindowFeatures& cechy) {
    return na_nowe_okno(kopia, adres, cechy);
  };
  opis.on_page_load = [kopia = app](shell::Window& okno, const shell::PageLoadPayload& zdarzenie) {
    na_zaladowanie_strony(kopia, okno, zdarzenie);
  };

  if (auto okno = app.create_window(std::move(opis)); !okno) return platform::unexpected(okno.error());

  auto& linki = app.get_state<shell::DeepLink>();
  for (const auto& schemat : linki.schemes())
    if (!linki.register_url_scheme(schemat)) break;

  // The start links reach the walker before any listener exists, so a link announced while the
  // window was being created is read here instead.
  if (auto startowe = linki.current_deep_link_urls(); startowe && *startowe) obsluz_adresy(app, std::move(**startowe));

  app.listen_event(std::string(shell::kNewUrlEvent),
                   [kopia = app](const shell::Event& zdarzenie) { na_nowy_adres(kopia, zdarzenie); });

  app.spawn_task([kopia = app, zadanie = std::move(zadanie)]() mutable { zadanie(std::move(kopia)); });
  return {};
}

}  // namespace quorvanta
