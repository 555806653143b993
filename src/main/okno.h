#pragma once
// Window "main": the setup step and the launcher site address.
#include <functional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/url/url.h"
#include "shell/app.h"

namespace quorvanta {

inline constexpr std::string_view ETYKIETA_OKNA = "main";

// The launcher site address, parsed anew at each call; a built-in text that does not parse ends
// the process ("adres launchera: " and the parse error).
platform::Url adres_launchera();

// "https://" + the launcher host: no trailing slash, no default port.
std::string tekst_pochodzenia_launchera();

// A value written as a double-quoted script string literal.
std::string zacytuj(std::string_view wartosc);

// The program description for launcher-site documents.
std::string skrypt_aplikacji();
// The frame audio script with the launcher origin in place of its token.
std::string skrypt_dzwieku();

// The setup step: window "main", the scheme registration, the start links, the listener for later
// links and the update task. Fails only when the window cannot be created.
platform::Expected<void> przygotuj(shell::AppHandle& app);
// The same with another task started in place of the update task.
platform::Expected<void> przygotuj(shell::AppHandle& app, std::function<void(shell::AppHandle)> zadanie);

}  // namespace quorvanta
