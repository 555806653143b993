/*
 * Runs the update check and download. It then either replaces the program and asks the shell to
 * exit once the new one has started, or sends window "main" back to the launcher address. The
 * public entry wraps the real work and catches only std::bad_alloc: on that it writes a fixed line
 * to stderr and still tries the navigation. Each other failure writes one line with a single
 * fwrite. Once the shell has begun exiting, a finished download is deleted and nothing is started
 * or navigated.
 */
#include "main/zadanie_aktualizacji.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "aktualizacja/niepowodzenie.h"
#include "aktualizacja/pobieranie.h"
#include "aktualizacja/podmiana.h"
#include "main/glowne_okno.h"
#include "platform/files.h"

namespace quorvanta {

namespace {

// One write, so that the line is not torn by other writers.
void wypisz(const NiepowodzenieAktualizacji& niepowodzenie, std::optional<std::string_view> wersja = std::nullopt) {
  const std::string linia = linia_niepowodzenia(niepowodzenie, wersja);
  std::fwrite(linia.data(), 1, linia.size(), stderr);
  std::fflush(stderr);
}

// Declared here and defined after the public entry that calls it.
void zadanie_aktualizacji_bez_strazy(shell::AppHandle& app, const ZrodloSciezkiProgramu& sciezka);

}  // namespace

// Exceptions other than std::bad_alloc pass through unchanged.
void zadanie_aktualizacji(shell::AppHandle app, const ZrodloSciezkiProgramu& sciezka) {
  bool dokonczone = false;
  try {
    zadanie_aktualizacji_bez_strazy(app, sciezka);
    dokonczone = true;
  } catch (const std::bad_alloc&) {
  }
  if (dokonczone) return;
  // Nothing is built for this line: memory is what ran out.
  static constexpr char LINIA[] = "aktualizacja: Cannot allocate memory (os error 12)\n";
  // sizeof LINIA - 1 leaves out the terminating NUL.
  std::fwrite(LINIA, 1, sizeof LINIA - 1, stderr);
  std::fflush(stderr);
  // The navigation can allocate too, so it is guarded again.
  try {
    if (auto glowne = app.find_window(ETYKIETA_OKNA)) (void)glowne->navigate(adres_launchera());
  } catch (const std::bad_alloc&) {
  }
}

namespace {

void zadanie_aktualizacji_bez_strazy(shell::AppHandle& app, const ZrodloSciezkiProgramu& sciezka) {
  auto okno = app.find_window(ETYKIETA_OKNA);
  // A successful check that yields no download falls through to the navigation at the end.
  auto wynik = sprawdz_i_pobierz(okno, sciezka);
  if (!wynik) {
    wypisz(wynik.error());
  } else if (const auto& pobranie = *wynik) {
    // A closed launcher stays closed: nothing replaced, nothing started, nothing left behind.
    if (app.exit_begun()) {
      (void)platform::remove_file(pobranie->plik);
      return;
    }
    // Hands podmien_program two hooks. zaczal_sie reports whether the shell's exit has begun.
    // wstrzymaj wraps the shell's EndHold in a WstrzymanieKonca, or gives nullptr when the shell
    // gives no hold. Both capture app by reference, and app outlives this call.
    KoniecProgramu koniec;
    koniec.zaczal_sie = [&app] { return app.exit_begun(); };
    koniec.wstrzymaj = [&app](std::string co) -> std::unique_ptr<WstrzymanieKonca> {
      struct Wstrzymanie final : WstrzymanieKonca {
        explicit Wstrzymanie(shell::EndHold h) : hold(std::move(h)) {}
        void teraz(std::string co) override { hold.now(std::move(co)); }
        shell::EndHold hold;
      };
      auto wstrzymanie = app.hold_end(std::move(co));
      if (!wstrzymanie) return nullptr;
      return std::make_unique<Wstrzymanie>(std::move(*wstrzymanie));
    };
    auto podmiana = podmien_program(pobranie->plik, sciezka, {}, koniec);
    if (podmiana) {
      // Only Uruchomiona asks the shell to exit; any other successful result returns without
      // navigating.
      if (*podmiana == Podmiana::Uruchomiona) app.request_exit(KOD_WYJSCIA);
      return;
    }
    // The line for a failed replacement names the downloaded version.
    wypisz(podmiana.error(), pobranie->wersja);
  }
  // Reached after a failed check, when nothing was downloaded, or after a failed replacement.
  if (app.exit_begun()) return;
  if (auto glowne = app.find_window(ETYKIETA_OKNA)) (void)glowne->navigate(adres_launchera());
}

}  // namespace

// The program path comes from sciezka_programu.
void zadanie_aktualizacji(shell::AppHandle app) { zadanie_aktualizacji(std::move(app), sciezka_programu); }

}  // namespace quorvanta
