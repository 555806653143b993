#pragma once
// Why an update failed, the check or the replacement: the kind, its text, the system's error
// where a system call failed, and the one line that tells it on the standard error stream.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/expected.h"

namespace quorvanta {

// The kinds that pass on another part's error carry its display text.
enum class RodzajNiepowodzenia {
  ZlyPodpisManifestu,
  NiedozwolonyAdresAlboRozmiar,
  BrakSciezkiProgramu,
  BrakPamieciNaPlik,  // the detail is the signed size in bytes
  PlikWiekszyNizWManifescie,
  PlikNieZgadzaSie,
  BladHttp,
  BladAdresu,
  BladWydania,  // the manifest's record or version
  BladSystemu,  // a file, a process or the memory
};

// The text printed for a failure; the detail where the kind takes one.
std::string tekst_niepowodzenia(RodzajNiepowodzenia rodzaj, std::string_view szczegol = {});

struct NiepowodzenieAktualizacji {
  RodzajNiepowodzenia rodzaj;
  std::string szczegol;
  std::error_code blad_systemu{};  // the errno of the system call that failed, when one did
  // Where the programs are when a failed replacement could not put the previous one back.
  std::string gdzie_programy{};
  std::string tekst() const {
    return gdzie_programy.empty() ? tekst_niepowodzenia(rodzaj, szczegol)
                                  : tekst_niepowodzenia(rodzaj, szczegol) + "; " + gdzie_programy;
  }
};

// A platform error as a failure of the system kind, its error number kept.
NiepowodzenieAktualizacji niepowodzenie_systemu(platform::Error blad);

// The line for the standard error stream, line feed included: "aktualizacja: " and the text for
// a failed check; "aktualizacja ", the version, ": " and the text for a failed replacement.
// What came from outside is written with its control characters escaped, so it is one line.
std::string linia_niepowodzenia(const NiepowodzenieAktualizacji& niepowodzenie,
                                std::optional<std::string_view> wersja = std::nullopt);

// The text with nothing a terminal acts on: "\\" for a backslash, \n, \r, \t and \e for those,
// \xNN for every other byte below 0x20, for DEL, for each byte of a C1 character (U+0080 to
// U+009F) and for each byte that is not UTF-8. Every other character is kept as it is.
std::string bez_znakow_sterujacych(std::string_view tekst);

}  // namespace quorvanta
