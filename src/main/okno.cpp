/*
 * Serves as the shell's setup step. It creates window "main" with its start page, scripts and
 * navigation hooks, registers the link schemes, and handles links present at start. It then
 * listens for later links and starts the background task. Links are handled only after the window
 * exists, so obsluz_adresy can bring it forward.
 */
#include "main/okno.h"

#include <utility>

#include "konfiguracja/stale.h"
#include "main/glowne_okno.h"
#include "main/linki.h"
#include "main/nawigacja.h"
#include "main/przekazanie.h"
#include "main/skrypty.h"
#include "main/zadanie_aktualizacji.h"
#include "shell/plugins/plugins.h"

namespace quorvanta {

namespace {

constexpr std::string_view STRONA_STARTOWA = "aktualizacja.html";
constexpr shell::LogicalSize ROZMIAR_OKNA{1280, 800};
constexpr shell::LogicalSize MINIMALNY_ROZMIAR_OKNA{900, 600};
constexpr shell::Color KOLOR_TLA{11, 11, 12, 255};

}  // namespace

platform::Expected<void> przygotuj(shell::AppHandle& app) {
  // The default task is the update job. The two-argument form lets a caller pass another task.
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
  // The application script runs only in the top frame, while the sound script runs in every frame.
  opis.init_scripts.push_back({skrypt_aplikacji(), shell::ScriptFrames::MainFrameOnly});
  opis.init_scripts.push_back({skrypt_dzwieku(), shell::ScriptFrames::AllFrames});
  // Each hook captures its own copy of the handle, since the callbacks outlive this call's
  // reference.
  opis.on_navigation = [kopia = app](const platform::Url& adres) { return na_nawigacje(kopia, adres); };
  opis.on_new_window = [kopia = app](const platform::Url& adres, const shell::NewWindowFeatures& cechy) {
    return na_nowe_okno(kopia, adres, cechy);
  };
  opis.on_page_load = [kopia = app](shell::Window& okno, const shell::PageLoadPayload& zdarzenie) {
    na_zaladowanie_strony(kopia, okno, zdarzenie);
  };

  // A window error ends setup with that error, before any scheme, link or listener is touched.
  if (auto okno = app.create_window(std::move(opis)); !okno) return platform::unexpected(okno.error());

  auto& linki = app.get_state<shell::DeepLink>();
  // Registration stops at the first scheme that fails, so later schemes stay unregistered.
  for (const auto& schemat : linki.schemes())
    if (!linki.register_url_scheme(schemat)) break;

  // The start links reach the walker before any listener exists, so a link announced while the
  // window was being created is read here instead.
  if (auto startowe = linki.current_deep_link_urls(); startowe && *startowe) obsluz_adresy(app, std::move(**startowe));

  app.listen_event(std::string(shell::kNewUrlEvent),
                   [kopia = app](const shell::Event& zdarzenie) { na_nowy_adres(kopia, zdarzenie); });

  // The task gets its own handle copy. The lambda is mutable so the copy can be moved into it.
  app.spawn_task([kopia = app, zadanie = std::move(zadanie)]() mutable { zadanie(std::move(kopia)); });
  return {};
}

}  // namespace quorvanta
