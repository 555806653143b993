#pragma once
// Window "main" and the launcher site it shows: the names the rest of the launcher shares.
#include <string>
#include <string_view>

#include "platform/url/url.h"
#include "shell/app.h"

namespace quorvanta {

inline constexpr std::string_view ETYKIETA_OKNA = "main";

// The launcher site address, parsed anew at each call; a built-in text that does not parse ends
// the process ("adres launchera: " and the parse error).
platform::Url adres_launchera();

// "https://" + the launcher host: no trailing slash, no default port.
std::string tekst_pochodzenia_launchera();

// Restores, shows and focuses window "main", ignoring each step's error; nothing without it.
void pokaz_okno(const shell::AppHandle& app);

}  // namespace quorvanta
