#pragma once
// Login links of the launcher's own scheme: the code they carry becomes the pending code.
#include <string_view>
#include <vector>

#include "platform/url/url.h"
#include "shell/app.h"

namespace quorvanta {

// Exactly 64 characters "0"-"9" and "a"-"f".
bool poprawny_kod(std::string_view kod);

// Listener of the deep-link plug-in's new-link event: a JSON array of absolute URLs. Anything
// else is dropped whole.
void na_nowy_adres(const shell::AppHandle& app, const shell::Event& zdarzenie);

// Keeps the last valid login code of the list as the pending code, then tries the hand-over and
// brings window "main" forward, whatever the list held.
void obsluz_adresy(const shell::AppHandle& app, std::vector<platform::Url> adresy);

}  // namespace quorvanta
