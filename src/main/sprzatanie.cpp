#include "main/sprzatanie.h"

#include <thread>

#include "aktualizacja/podmiana.h"
#include "aktualizacja/sciezki.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "konfiguracja/stale.h"
#include "shell/plugins/plugins.h"

namespace quorvanta {

namespace {

// Linux lets the file of a running program be deleted, so a deletion alone would not wait for
// the previous process to end: the ".old" file is kept while a process runs it. A ".old" that is
// a second name of this program's own file (left by a replacement stopped between its link and
// its rename) is no previous program at all; it goes at once.
bool usun_stary(const std::filesystem::path& stary, const std::filesystem::path& program) {
  if (!platform::same_file(stary, program) && platform::runs_as_program(stary)) return false;
  return platform::remove_file(stary).has_value();
}

}  // namespace

void sprzatnij_po_aktualizacji(const std::optional<std::filesystem::path>& program,
                               const std::vector<std::string>& argumenty, const CzasySprzatania& czasy,
                               const ZamekJednejKopii& zamek) {
  if (!program) return;
  auto spij = [&](std::chrono::milliseconds ile) {
    if (czasy.spij)
      czasy.spij(ile);
    else
      std::this_thread::sleep_for(ile);
  };
  // A copy that runs may be replacing its program or writing its download this very moment:
  // while it holds the lock, its files are its own. The lock is held only for each look, never
  // while this start sleeps, so that a copy starting meanwhile finds it free.
  auto wolno = [&] {
    auto proba = zamek ? zamek() : platform::ExclusiveLockAttempt{};
    return std::pair{proba.state != platform::ExclusiveLockAttempt::State::HeldElsewhere, std::move(proba.fd)};
  };
  auto stary = sciezka_z_przyrostkiem(*program, PRZYROSTEK_STAREGO);

  bool flaga = false;
  for (const auto& argument : argumenty) {
    if (argument == FLAGA_PO_AKTUALIZACJI) {
      flaga = true;
      break;
    }
  }

  auto termin = std::chrono::steady_clock::now() + (flaga ? czasy.limit : std::chrono::milliseconds(0));
  for (;;) {
    {
      auto [moje, zamkniety] = wolno();
      if (moje && (!platform::file_exists(stary) || usun_stary(stary, *program))) break;
    }
    if (std::chrono::steady_clock::now() >= termin) break;
    spij(czasy.odstep);
  }
  if (flaga) spij(czasy.pauza);

  auto [moje, zamkniety] = wolno();
  if (!moje) return;
  const auto nowy = sciezka_z_przyrostkiem(*program, PRZYROSTEK_NOWEGO);
  (void)platform::remove_file(nowy);
  // A download cut off while it took its name leaves it under a temporary one.
  platform::remove_new_program_file_temporaries(nowy);
}

void sprzatnij_po_aktualizacji() {
  sprzatnij_po_aktualizacji(sciezka_programu(), platform::command_line_args(), {},
                            [] { return shell::try_single_instance_lock(IDENTYFIKATOR); });
}

}  // namespace quorvanta
