#pragma once
// The update task: the check, the replacement and restart, or window "main" to the launcher site.
#include "aktualizacja/sciezki.h"
#include "shell/app.h"

namespace quorvanta {

// The exit code requested once the new program has started.
inline constexpr int KOD_WYJSCIA = 0;

// Runs once on the shell's worker thread and blocks it while it lasts. A failed check or
// replacement writes one line to the standard error stream.
void zadanie_aktualizacji(shell::AppHandle app);

// The same with the program path taken from the given source.
void zadanie_aktualizacji(shell::AppHandle app, const ZrodloSciezkiProgramu& sciezka);

}  // namespace quorvanta
