#include "main/sprzatanie.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "aktualizacja/podmiana.h"
#include "aktualizacja/sciezki.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace quorvanta {

namespace {

// Linux lets the file of a running program be deleted, so a deletion alone would not wait for
// the previous process to end. The ending process holds a shared lock on its program file until
// it is gone, whoever owns the file and whatever its mode. Releases from before that lock are
// told by "Text file busy" on an open for writing, which only works where writing is allowed.
bool wykonywany(const std::filesystem::path& sciezka) {
  if (platform::shared_lock_state(sciezka) == platform::LockState::Held) return true;
  int fd = ::open(sciezka.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

bool usun_stary(const std::filesystem::path& sciezka) {
  if (wykonywany(sciezka)) return false;
  return platform::remove_file(sciezka).has_value();
}

}  // namespace

void sprzatnij_po_aktualizacji(const std::optional<std::filesystem::path>& program,
                               const std::vector<std::string>& argumenty, const CzasySprzatania& czasy) {
  if (!program) return;
  auto spij = [&](std::chrono::milliseconds ile) {
    if (czasy.spij)
      czasy.spij(ile);
    else
      std::this_thread::sleep_for(ile);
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
    if (!platform::file_exists(stary)) break;
    if (usun_stary(stary)) break;
    if (std::chrono::steady_clock::now() >= termin) break;
    spij(czasy.odstep);
  }
  if (flaga) spij(czasy.pauza);

  (void)platform::remove_file(sciezka_z_przyrostkiem(*program, PRZYROSTEK_NOWEGO));
}

void sprzatnij_po_aktualizacji() { sprzatnij_po_aktualizacji(sciezka_programu(), platform::command_line_args()); }

}  // namespace quorvanta
