/*
 * Brings the running copy's window forward whenever the program is started again.
 */
#include "main/drugie_uruchomienie.h"

#include "main/glowne_okno.h"

namespace quorvanta {

void na_drugie_uruchomienie(const shell::AppHandle& app, std::vector<std::string>, std::string) { pokaz_okno(app); }

}  // namespace quorvanta
