#pragma once
// The manifest request of this start, sent from main as soon as the process knows it is the only
// copy, while the shell and the web engine are still starting (they take the better part of a
// second). The update check takes its outcome instead of asking again.
#include <optional>

#include "aktualizacja/manifest.h"
#include "platform/expected.h"
#include "platform/http/http.h"

namespace quorvanta {

// What the update check's first two steps give: the client, and the manifest read with it.
struct WczesnyManifest {
  platform::Expected<platform::HttpClient, platform::HttpError> klient;
  // None when the client could not be built.
  std::optional<platform::Expected<Manifest, platform::HttpError>> manifest;
};

// Starts the request on a thread of its own, unless one is already waiting to be taken. When the
// thread cannot be started, nothing is sent and the update check asks for itself.
void wyslij_wczesne_zapytanie();

// Waits for the request sent by wyslij_wczesne_zapytanie and hands over its outcome, once; none
// when no request is waiting.
std::optional<WczesnyManifest> odbierz_wczesne_zapytanie();

}  // namespace quorvanta
