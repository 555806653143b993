#pragma once
// Signed release records and manifests for the tests, made with the test key pair.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aktualizacja/manifest.h"

namespace quorvanta::testy {

// The 64 signature bytes of the test private key over a message.
std::vector<std::uint8_t> podpis_ed25519(std::string_view wiadomosc);
std::string base64(const std::vector<std::uint8_t>& bajty);
std::string sha256_hex(std::string_view dane);

// A record for the file's bytes: digest, size and a signature over tekst_podpisany.
Wydanie podpisane_wydanie(std::string wersja, std::string url, std::string_view plik);
// Signs the record again as it now stands.
void podpisz(Wydanie& wydanie);

// {"<platforma>": {...}} in the object form.
std::string manifest_json(const Wydanie& wydanie, std::string_view platforma = "linux-x86_64");

}  // namespace quorvanta::testy
