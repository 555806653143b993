#pragma once
// Puts a verified ".new" file in the place of the program file and starts it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "aktualizacja/niepowodzenie.h"
#include "aktualizacja/sciezki.h"
#include "platform/expected.h"

namespace quorvanta {

// The only argument of the program started after a replacement.
inline constexpr std::string_view FLAGA_PO_AKTUALIZACJI = "--po-aktualizacji";

// Told the name of each step once it is done; tests stop the process there.
using PoKrokuPodmiany = std::function<void(std::string_view krok)>;

// Holds the program's end off while it lives; says what the replacement does meanwhile, for the
// line of an end that is cut while it waits.
class WstrzymanieKonca {
 public:
  virtual ~WstrzymanieKonca() = default;
  virtual void teraz(std::string co) = 0;
};

// The program's end, as a replacement sees it.
struct KoniecProgramu {
  // True once the end has begun (the user closed the launcher, or asked it to end): a
  // replacement then starts no program.
  std::function<bool()> zaczal_sie;
  // Holds the end off, so that renames once begun are finished or undone before the process
  // ends; null once the end has begun.
  std::function<std::unique_ptr<WstrzymanieKonca>(std::string co)> wstrzymaj;
};

// How a replacement that did not fail ended.
enum class Podmiana {
  Uruchomiona,     // the new program was started
  NieUruchomiona,  // the end began meanwhile: the new program waits at the program path
};

using WynikPodmiany = platform::Expected<Podmiana, NiepowodzenieAktualizacji>;

// plik on disk, then the program file's name given to plik and ".old" to the program file, by
// the first way this file system allows, each keeping a whole program at the program path:
//   - a second name "link .old", then "rename .new" over the program file;
//   - where links are refused, "exchange .new" with the program file, then "rename exchanged"
//     (the previous program, now at the ".new" name) to ".old";
//   - where that too is refused, "rename .old" then "rename .new", the program path empty between.
// The two changes of a route follow each other with nothing slow between; the folder is flushed
// after them ("sync folder"). The end is held off from before the first change until the names
// are final and the start is over. Then the program file is started with FLAGA_PO_AKTUALIZACJI.
// A failed step undoes the steps before it the same way (their own errors are dropped) and gives
// the first error; where the undo did not bring the previous program back to the program path,
// the failure says where the programs are. Until this process ends it holds a shared lock on its
// own program file (".old" by then) where the file can be opened for it, so the started copy can
// tell when it has gone. When the end has begun before the changes, nothing changes, plik is
// removed and nothing starts; when it begins after them, before or while the new program starts (a busy program file
// is waited for), the replacement stays done and nothing is started: NieUruchomiona.
WynikPodmiany podmien_program(const std::filesystem::path& plik,
                              const ZrodloSciezkiProgramu& sciezka = sciezka_programu,
                              const PoKrokuPodmiany& po_kroku = {}, const KoniecProgramu& koniec = {});

}  // namespace quorvanta
