#include "main/przekazanie.h"

#include "main/glowne_okno.h"

namespace quorvanta {

Przekazanie::Przekazanie(Przekazanie&& inne) noexcept {
  {
    std::lock_guard blokada(inne.mutex_kodu_);
    oczekujacy_kod_ = std::move(inne.oczekujacy_kod_);
    inne.oczekujacy_kod_.reset();
  }
  std::lock_guard blokada(inne.mutex_gotowosci_);
  strona_gotowa_ = inne.strona_gotowa_;
}

void Przekazanie::zastap_kod(std::string kod) {
  std::lock_guard blokada(mutex_kodu_);
  oczekujacy_kod_ = std::move(kod);
}

std::optional<std::string> Przekazanie::wez_kod() {
  std::lock_guard blokada(mutex_kodu_);
  std::optional<std::string> kod = std::move(oczekujacy_kod_);
  oczekujacy_kod_.reset();
  return kod;
}

std::optional<std::string> Przekazanie::oczekujacy_kod() const {
  std::lock_guard blokada(mutex_kodu_);
  return oczekujacy_kod_;
}

void Przekazanie::ustaw_strone_gotowa(bool gotowa) {
  std::lock_guard blokada(mutex_gotowosci_);
  strona_gotowa_ = gotowa;
}

bool Przekazanie::strona_gotowa() const {
  std::lock_guard blokada(mutex_gotowosci_);
  return strona_gotowa_;
}

std::string skrypt_przekazania(const std::string& kod) {
  // The code is 64 hexadecimal digits, so it goes in unescaped.
  return "window.dispatchEvent(new CustomEvent('aplikacja-kod',{detail:'" + kod + "'}))";
}

void przekaz_kod(const shell::AppHandle& app) {
  auto okno = app.find_window(ETYKIETA_OKNA);
  if (!okno) return;
  auto& stan = app.get_state<Przekazanie>();
  if (!stan.strona_gotowa()) return;
  // Asked before the code is looked at, so it is asked even when nothing is waiting.
  if (!na_stronie_launchera(*okno)) return;
  auto kod = stan.wez_kod();
  if (!kod) return;
  // The code has left the state: delivered at most once, lost when the evaluation fails.
  (void)okno->evaluate_script(skrypt_przekazania(*kod));
}

bool na_stronie_launchera(shell::Window& okno) {
  auto tekst = okno.get_webview_url();
  if (!tekst) return false;
  auto adres = platform::parse_url(*tekst);
  if (!adres) return false;
  // An opaque origin (about:, data:) equals no tuple origin.
  return platform::url_origin(*adres) == platform::url_origin(adres_launchera());
}

void na_zaladowanie_strony(const shell::AppHandle& app, shell::Window& okno, const shell::PageLoadPayload& zdarzenie) {
  const bool gotowa = zdarzenie.event == shell::PageLoadEvent::Finished && na_stronie_launchera(okno);
  app.get_state<Przekazanie>().ustaw_strone_gotowa(gotowa);
  if (gotowa) przekaz_kod(app);
}

}  // namespace quorvanta
