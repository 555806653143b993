#pragma once
// Puts a verified ".new" file in the place of the program file and starts it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "aktualizacja/niepowodzenie.h"
#include "aktualizacja/sciezki.h"
#include "platform/expected.h"

namespace quorvanta {

// The only argument of the program started after a replacement.
inline constexpr std::string_view FLAGA_PO_AKTUALIZACJI = "--po-aktualizacji";

// Told the name of each step once it is done; tests stop the process there.
using PoKrokuPodmiany = std::function<void(std::string_view krok)>;

// True once the program's end has begun (the user closed the launcher, or asked it to end): a
// replacement then starts no program.
using KoniecSieZaczal = std::function<bool()>;

using WynikPodmiany = platform::Expected<void, NiepowodzenieAktualizacji>;

// plik on disk, then the program file's name given to plik and ".old" to the program file, by
// the first way this file system allows, each keeping a whole program at the program path:
//   - a second name "link .old", then "rename .new" over the program file;
//   - where links are refused, "exchange .new" with the program file, then "rename exchanged"
//     (the previous program, now at the ".new" name) to ".old";
//   - where that too is refused, "rename .old" then "rename .new", the program path empty between.
// Then the program file is started with FLAGA_PO_AKTUALIZACJI. A failed step undoes the steps
// before it the same way (their own errors are dropped) and gives the first error. Until this
// process ends it holds a shared lock on its own program file (".old" by then) where the file can
// be opened for it, so the started copy can tell when it has gone. When koniec says the end has
// begun by the time the new program would start, the replacement stays done (the program path
// holds the new program) and nothing is started: success all the same.
WynikPodmiany podmien_program(const std::filesystem::path& plik,
                              const ZrodloSciezkiProgramu& sciezka = sciezka_programu,
                              const PoKrokuPodmiany& po_kroku = {}, const KoniecSieZaczal& koniec = {});

}  // namespace quorvanta
