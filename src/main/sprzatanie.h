#pragma once
// The clean-up after an earlier update: the program file's ".old" and ".new" siblings.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace quorvanta {

inline constexpr std::chrono::milliseconds LIMIT_USUWANIA_STAREGO{15000};
inline constexpr std::chrono::milliseconds ODSTEP_PROB_USUWANIA{200};
inline constexpr std::chrono::milliseconds PAUZA_PO_AKTUALIZACJI{300};

// The clean-up's timing; tests shorten the limit and watch the sleeps.
struct CzasySprzatania {
  std::chrono::milliseconds limit = LIMIT_USUWANIA_STAREGO;
  std::chrono::milliseconds odstep = ODSTEP_PROB_USUWANIA;
  std::chrono::milliseconds pauza = PAUZA_PO_AKTUALIZACJI;
  std::function<void(std::chrono::milliseconds)> spij;  // std::this_thread::sleep_for when empty
};

// The one-launcher lock, tried without waiting.
using ZamekJednejKopii = std::function<platform::ExclusiveLockAttempt()>;

// Deletes ".old" (with FLAGA_PO_AKTUALIZACJI among the arguments: retried until the limit, then
// a pause) and then ".new". Each look at the files is made holding the one-launcher lock: while
// another copy holds it, that copy's files are left alone (with the flag, until the limit: the
// previous copy is ending). Reports nothing. The program path from sciezka_programu, the
// arguments from command_line_args.
void sprzatnij_po_aktualizacji();

// The same for a given program path (none: nothing at all is done), arguments and lock (none:
// no other copy is looked for).
void sprzatnij_po_aktualizacji(const std::optional<std::filesystem::path>& program,
                               const std::vector<std::string>& argumenty, const CzasySprzatania& czasy = {},
                               const ZamekJednejKopii& zamek = {});

}  // namespace quorvanta
