// The new-link payload and the link walk, on one fake application whose window "main" shows the
// launcher site with its page ready, so that every code taken is handed over at once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main/linki.h"
#include "main/glowne_okno.h"
#include "main/przekazanie.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"

namespace {

struct Aplikacja {
  Aplikacja() {
    shell::AppBuilder budowniczy;
    budowniczy.manage_state(quorvanta::Przekazanie{});
    zbudowana = shell::testing::build_fake_app(std::move(budowniczy));
    shell::WindowConfig okno;
    okno.label = std::string(quorvanta::ETYKIETA_OKNA);
    if (!zbudowana.app || !zbudowana.app.create_window(std::move(okno))) std::abort();
    zbudowana.backend->windows.at(0)->set_current_url("https://launcher.quorvanta.pl/");
    zbudowana.app.get_state<quorvanta::Przekazanie>().ustaw_strone_gotowa(true);
  }
  shell::testing::FakeApp zbudowana;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Aplikacja aplikacja;
  const auto& app = aplikacja.zbudowana.app;
  auto& okno = *aplikacja.zbudowana.backend->windows.at(0);
  okno.clear_calls();
  quorvanta::na_nowy_adres(app, shell::Event{std::string(shell::kNewUrlEvent),
                                             std::string(reinterpret_cast<const char*>(data), size)});
  // Whatever was taken has been handed over, and only as a valid code.
  if (app.get_state<quorvanta::Przekazanie>().oczekujacy_kod()) std::abort();
  for (const auto& skrypt : okno.scripts()) {
    const auto poczatek = skrypt.find("detail:'");
    if (poczatek == std::string::npos) std::abort();
    const std::string kod = skrypt.substr(poczatek + 8, 64);
    if (!quorvanta::poprawny_kod(kod) || skrypt != quorvanta::skrypt_przekazania(kod)) std::abort();
  }
  return 0;
}
