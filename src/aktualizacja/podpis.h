#pragma once
// The maker's Ed25519 signature over a release record.
#include <string>
#include <string_view>

#include "aktualizacja/manifest.h"

namespace quorvanta {

// The verifying key as 44 characters of Base64 and a line feed; each executable links its own.
extern const std::string_view KLUCZ_PUBLICZNY;

inline constexpr std::string_view ETYKIETA_PODPISU = "quorvanta-launcher-aktualizacja-v1";

// The signed message: label, platform key, version, digest and size, joined by line feeds, with
// none after the last line.
std::string tekst_podpisany(const Wydanie& wydanie);

// Whether podpis (Base64, white space around it allowed) is a pure Ed25519 signature by the key
// over tekst_podpisany. False for every failure; writes nothing.
bool sprawdz_podpis(const Wydanie& wydanie, std::string_view klucz = KLUCZ_PUBLICZNY);

}  // namespace quorvanta
