#pragma once
// What window "main" may show, and what leaves for the system's default handler.
#include "platform/url/url.h"
#include "shell/app.h"
#include "shell/window.h"

namespace quorvanta {

// Navigation handler: true lets the navigation go on. A refused address is handed to
// otworz_na_zewnatrz.
bool na_nawigacje(const shell::AppHandle& app, const platform::Url& adres);

// New-window handler: always refuses; web and mail addresses go to the default handler.
shell::NewWindowResponse na_nowe_okno(const shell::AppHandle& app, const platform::Url& adres,
                                      const shell::NewWindowFeatures& cechy);

// Hands http, https and mailto addresses to the system's default handler; drops anything else.
void otworz_na_zewnatrz(const shell::AppHandle& app, const platform::Url& adres);

}  // namespace quorvanta
