#include "main/drugie_uruchomienie.h"

#include "main/okno.h"

namespace quorvanta {

void na_drugie_uruchomienie(const shell::AppHandle& app, std::vector<std::string>, std::string) { pokaz_okno(app); }

void pokaz_okno(const shell::AppHandle& app) {
  auto okno = app.find_window(ETYKIETA_OKNA);
  if (!okno) return;
  (void)okno->unminimize();
  (void)okno->show();
  (void)okno->set_focus();
}

}  // namespace quorvanta
