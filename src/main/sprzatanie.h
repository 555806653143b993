#pragma once
// The clean-up after an earlier update: the program file's ".old" and ".new" siblings.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Deletes ".old" (with FLAGA_PO_AKTUALIZACJI among the arguments: retried until the limit, then
// a pause) and then ".new". Reports nothing. The program path from sciezka_programu, the
// arguments from command_line_args.
void sprzatnij_po_aktualizacji();

// The same for a given program path (none: nothing at all is done) and arguments.
void sprzatnij_po_aktualizacji(const std::optional<std::filesystem::path>& program,
                               const std::vector<std::string>& argumenty, const CzasySprzatania& czasy = {});

}  // namespace quorvanta
