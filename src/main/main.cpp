// The launcher's entry: clean-up, the shell's plug-ins and setup step, the context, the loop.
#include <memory>
#include <string>
#include <utility>

#include "aktualizacja/wczesny_manifest.h"
#include "konfiguracja/kontekst.h"
#include "konfiguracja/osadzone_strony.h"
#include "konfiguracja/stale.h"
#include "main/drugie_uruchomienie.h"
#include "main/okno.h"
#include "main/przekazanie.h"
#include "main/sprzatanie.h"
#include "platform/exit_signals.h"
#include "platform/fail_fast.h"
#include "platform/processes.h"
#include "platform/standard_streams.h"
#include "platform/thread.h"
#include "shell/app.h"
#include "shell/plugins/plugins.h"

namespace {
// The libraries' initialisers take a good part of the start (more on a loaded machine); an end
// asked for meanwhile ends with 0 too. The pre-initialisation array runs before them.
void przed_main(int, char**, char**) { platform::take_exit_signals_before_main(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const przed_main_wpis)(int, char**, char**) = &przed_main;
}  // namespace

int main(int argc, char** argv) {
  using namespace quorvanta;
  // Before anything opens a file: none may take the number of a closed standard stream.
  platform::open_missing_standard_streams();
  platform::set_command_line_args(argc, argv);
  // From here on an end asked from outside ends with status 0, also before the window exists.
  if (auto wziete = platform::take_exit_signals(); !wziete) platform::fail_fast(wziete.error().text);

  // Before any part of the shell exists, also in a copy that will only hand its command line on.
  sprzatnij_po_aktualizacji();
  // The lock and the socket before anything slow, so that a copy started at the same moment
  // finds someone listening.
  const bool inna_kopia = shell::claim_single_instance(IDENTYFIKATOR);

  shell::AppBuilder budowniczy;
  // Single instance first: a second copy ends while it starts, before the other plug-ins run.
  budowniczy.register_plugin(shell::init_single_instance(&na_drugie_uruchomienie));
  budowniczy.register_plugin(shell::init_deep_link());
  budowniczy.register_plugin(shell::init_opener());
  budowniczy.register_plugin(shell::init_window_state(".window-state.json", shell::kStateAll));
  budowniczy.manage_state(Przekazanie{});
  budowniczy.set_setup_hook([](shell::AppHandle& app) { return przygotuj(app); });

  // Building the context needs a deeper stack than the main thread is sure to have.
  auto watek = platform::spawn_thread<KontekstAplikacji>(
      STOS_WATKU_KONTEKSTU, "kontekst", [strony = osadzone_strony()] { return watek_kontekstu(strony); });
  if (!watek) platform::fail_fast("unable to create thread with 8MiB stack: " + watek.error().text);
  auto kontekst = std::make_unique<KontekstAplikacji>(watek->join());

  // The shell and the web engine take most of a second to start; the manifest need not wait for
  // them. A second copy sends nothing: it only hands its command line on.
  if (!inna_kopia) wyslij_wczesne_zapytanie();

  shell::build_and_run_app(std::move(budowniczy), std::move(kontekst), "uruchomienie Quorvanta Launcher");
}
