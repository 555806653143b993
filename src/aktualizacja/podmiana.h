#pragma once
// Puts a verified ".new" file in the place of the program file and starts it.
#include <filesystem>
#include <string_view>

#include "aktualizacja/sciezki.h"
#include "platform/expected.h"

namespace quorvanta {

// The only argument of the program started after a replacement.
inline constexpr std::string_view FLAGA_PO_AKTUALIZACJI = "--po-aktualizacji";

// Program file -> ".old", plik -> program file, then the program file is started with
// FLAGA_PO_AKTUALIZACJI. A failed step undoes the moves before it (their own errors are dropped)
// and gives the first error's text.
platform::Expected<void> podmien_program(const std::filesystem::path& plik,
                                         const ZrodloSciezkiProgramu& sciezka = sciezka_programu);

}  // namespace quorvanta
