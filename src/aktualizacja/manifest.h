#pragma once
// The update manifest: where it is fetched from, how it is read, and which record it offers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/expected.h"
#include "platform/http/http.h"

namespace quorvanta {

inline constexpr std::string_view QUORVANTA_AKTUALIZACJA_URL = "QUORVANTA_AKTUALIZACJA_URL";
inline constexpr std::string_view AGENT_UZYTKOWNIKA = "QuorvantaLauncher/1.0.3";
inline constexpr std::chrono::milliseconds LIMIT_CZASU_MANIFESTU{6000};
// Far above any real manifest; a longer body fails the check rather than fill the memory.
inline constexpr std::size_t LIMIT_ROZMIARU_MANIFESTU = 4u << 20;

// One platform's release record, in the declaration order of its array form.
struct Wydanie {
  std::string wersja;
  std::string url;
  std::string sha256;
  std::uint64_t rozmiar = 0;
  std::string podpis;
};

// Platform key -> record. Only the record for KLUCZ_PLATFORMY is kept: the others are read and
// checked, then dropped.
using Manifest = std::unordered_map<std::string, Wydanie>;

// QUORVANTA_AKTUALIZACJA_URL when it is set and valid UTF-8 (unchanged, even empty), otherwise
// the built-in address. Read at each call.
std::string adres_manifestu();

// The record reader's name for the record type in its errors: "struct Wydanie".
std::string_view opis_wydania();

// Strict reading of a manifest document; the error is the reader's message. Members that are no
// field of a record are skipped as they are read, whatever they hold.
platform::Expected<Manifest> czytaj_manifest(std::string_view json);

// GET of adres_manifestu() with "Cache-Control: no-cache", LIMIT_CZASU_MANIFESTU and at most
// LIMIT_ROZMIARU_MANIFESTU bytes of body, the whole body read as a Manifest (a reading failure is a client error of the decoding kind).
platform::Expected<Manifest, platform::HttpError> pobierz_manifest(platform::HttpClient& klient);

// Whether a record's version is newer than WERSJA_PROGRAMU, or the version parser's text.
platform::Expected<bool> nowsza_od_programu(std::string_view wersja);

// The record for KLUCZ_PLATFORMY when it offers a newer version; none when there is no record or
// its version is not newer; the version parser's text when a version does not parse.
platform::Expected<std::optional<Wydanie>> wydanie_do_pobrania(Manifest manifest);

}  // namespace quorvanta
