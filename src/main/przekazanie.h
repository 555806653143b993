#pragma once
// Hand-over of a login code to the launcher site, once its page is ready.
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/window.h"

namespace quorvanta {

// The pending login code and the page-ready flag of window "main". Each field has a mutex of its
// own; no path holds both, and neither is held while a script runs or the address is asked.
class Przekazanie {
 public:
  Przekazanie() = default;
  // The shell takes the value by move before anything else can reach it.
  Przekazanie(Przekazanie&& inne) noexcept;
  Przekazanie& operator=(Przekazanie&&) = delete;

  // Puts a valid code in place of the pending one.
  void zastap_kod(std::string kod);
  // Takes the pending code out, leaving none.
  std::optional<std::string> wez_kod();
  // A copy of the pending code, which stays pending.
  std::optional<std::string> oczekujacy_kod() const;

  void ustaw_strone_gotowa(bool gotowa);
  bool strona_gotowa() const;

 private:
  mutable std::mutex mutex_kodu_;
  std::optional<std::string> oczekujacy_kod_;
  mutable std::mutex mutex_gotowosci_;
  bool strona_gotowa_ = false;
};

// The script that dispatches "aplikacja-kod" on the page's window with the code as its detail.
std::string skrypt_przekazania(const std::string& kod);

// Hands the pending code to window "main" when its page is ready and shows the launcher origin.
void przekaz_kod(const shell::AppHandle& app);

// Whether the window's web view currently shows the launcher origin; false on any failure.
bool na_stronie_launchera(shell::Window& okno);

// Page-load handler of window "main".
void na_zaladowanie_strony(const shell::AppHandle& app, shell::Window& okno, const shell::PageLoadPayload& zdarzenie);

}  // namespace quorvanta
