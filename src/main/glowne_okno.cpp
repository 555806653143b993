/*
 * Parses the launcher site address from the compiled-in text and derives its origin text from it.
 * It also brings window "main" back from minimised, shown and focused.
 */
#include "main/glowne_okno.h"

#include <utility>

#include "konfiguracja/stale.h"
#include "platform/fail_fast.h"

namespace quorvanta {

platform::Url adres_launchera() {
  auto adres = platform::parse_url(TEKST_ADRESU_LAUNCHERA);
  if (!adres) platform::fail_fast("adres launchera: " + platform::url_error_text(adres.error()));
  // Reached only with a parsed value, since a failed parse has already ended the process.
  return std::move(*adres);
}

std::string tekst_pochodzenia_launchera() { return platform::url_origin(adres_launchera()).ascii(); }

void pokaz_okno(const shell::AppHandle& app) {
  auto okno = app.find_window(ETYKIETA_OKNA);
  if (!okno) return;
  (void)okno->unminimize();
  (void)okno->show();
  (void)okno->set_focus();
}

}  // namespace quorvanta
