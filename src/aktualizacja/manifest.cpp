/*
 * Reads the update manifest strictly from JSON, fetches it over HTTP, and decides whether its
 * record is newer than the running program. czytaj_manifest walks a map of platform keys with a
 * pull reader. Each record may be an object with named fields or an array in field order, and both
 * forms set fields through ustaw_pole. pobierz_manifest gathers the whole body before handing it
 * to czytaj_manifest. wydanie_do_pobrania then compares the kept record's version through
 * nowsza_od_programu.
 */
#include "aktualizacja/manifest.h"

#include <array>
#include <cstdlib>

#include "konfiguracja/stale.h"
#include "platform/json.h"
#include "platform/semver.h"
#include "platform/utf8.h"

namespace quorvanta {

namespace {

using platform::JsonReader;

// A type error for the value that starts next, which the reader names.
platform::Unexpected<platform::Error> zly_typ(JsonReader& r, std::string_view oczekiwane) {
  // If the next value cannot be described, the reader's own error is returned in place of the type
  // error.
  auto opis = r.describe_next();
  if (!opis) return platform::unexpected(opis.error());
  return platform::fail("invalid type: " + *opis + ", expected " + std::string(oczekiwane));
}

// Field names in Wydanie's declaration order. A position here is both the array form's element
// index and the index into ustaw_pole's target table.
constexpr std::array<std::string_view, 5> POLA = {"wersja", "url", "sha256", "rozmiar", "podpis"};

// Field number i of the record (declaration order), read from the value that starts next.
platform::Expected<void> ustaw_pole(JsonReader& r, Wydanie& w, std::size_t i) {
  auto rodzaj = r.peek();
  if (!rodzaj) return platform::unexpected(rodzaj.error());
  if (i == 3) {
    if (*rodzaj != JsonReader::Kind::Number) return zly_typ(r, "u64");
    auto n = r.read_number();
    if (!n) return platform::unexpected(n.error());
    // By the rule below, -1 or 2^64 gives "invalid value", while 1.5 gives "invalid type".
    if (n->is_unsigned) {
      w.rozmiar = n->value;
      return {};
    }
    // A negative or too large integer has the right type and a wrong value.
    return platform::fail((n->integral() ? "invalid value: " : "invalid type: ") + JsonReader::describe(*n) +
                          ", expected u64");
  }
  if (*rodzaj != JsonReader::Kind::String) return zly_typ(r, "a string");
  auto t = r.read_string();
  if (!t) return platform::unexpected(t.error());
  // Slot 3 is null because index 3 has already returned above. i stays below 5 because both
  // callers pass only positions in POLA.
  std::string* cel[] = {&w.wersja, &w.url, &w.sha256, nullptr, &w.podpis};
  *cel[i] = std::move(*t);
  return {};
}

// One record from the value that starts next. Members of other names are stepped over unread.
platform::Expected<Wydanie> czytaj_wydanie(JsonReader& r) {
  Wydanie w;
  auto rodzaj = r.peek();
  if (!rodzaj) return platform::unexpected(rodzaj.error());
  if (*rodzaj == JsonReader::Kind::Object) {
    // Marks the fields already seen, so that a repeat fails at once and an absent field is
    // reported after the object closes.
    std::array<bool, 5> jest{};
    auto ok = r.read_object([&](const std::string& nazwa) -> platform::Expected<void> {
      std::size_t i = 0;
      while (i < POLA.size() && POLA[i] != nazwa) ++i;
      // Other members are allowed whatever they hold, and never held.
      if (i == POLA.size()) return r.skip_value();
      if (jest[i]) return platform::fail("duplicate field `" + nazwa + "`");
      jest[i] = true;
      return ustaw_pole(r, w, i);
    });
    if (!ok) return platform::unexpected(ok.error());
    // Missing fields are reported in POLA order, so only the first absent one is named.
    for (std::size_t i = 0; i < POLA.size(); ++i)
      if (!jest[i]) return platform::fail("missing field `" + std::string(POLA[i]) + "`");
    return w;
  }
  if (*rodzaj == JsonReader::Kind::Array) {
    std::size_t liczba = 0;
    auto ok = r.read_array([&]() -> platform::Expected<void> {
      // Elements past the fifth are still consumed, so liczba reaches the true count: four
      // elements give "invalid length 4".
      const std::size_t i = liczba++;
      return i < POLA.size() ? ustaw_pole(r, w, i) : r.skip_value();
    });
    if (!ok) return platform::unexpected(ok.error());
    if (liczba != POLA.size())
      return platform::fail("invalid length " + std::to_string(liczba) + ", expected " + std::string(opis_wydania()) +
                            " with 5 elements");
    return w;
  }
  // Neither an object nor an array: a string record, for example, reports "expected struct
  // Wydanie".
  return zly_typ(r, opis_wydania());
}

}  // namespace

std::string_view opis_wydania() { return "struct Wydanie"; }

std::string adres_manifestu() {
  const char* wartosc = std::getenv(std::string(QUORVANTA_AKTUALIZACJA_URL).c_str());
  if (wartosc != nullptr && platform::valid_utf8(wartosc)) return wartosc;
  return std::string(DOMYSLNY_ADRES_MANIFESTU);
}

platform::Expected<Manifest> czytaj_manifest(std::string_view json) {
  JsonReader r(json);
  auto rodzaj = r.peek();
  if (!rodzaj) return platform::unexpected(rodzaj.error());
  if (*rodzaj != JsonReader::Kind::Object) return zly_typ(r, "a map");
  Manifest manifest;
  auto wydania = r.read_object([&](const std::string& klucz) -> platform::Expected<void> {
    // Every record is read and checked, even under another platform's key, so a malformed record
    // under any key fails the whole manifest.
    auto wydanie = czytaj_wydanie(r);
    if (!wydanie) return platform::unexpected(wydanie.error());
    // A repeated key: the last one wins.
    if (klucz == KLUCZ_PLATFORMY) manifest.insert_or_assign(klucz, std::move(*wydanie));
    return {};
  });
  if (!wydania) return platform::unexpected(wydania.error());
  if (auto ok = r.finish(); !ok) return platform::unexpected(ok.error());
  return manifest;
}

platform::Expected<Manifest, platform::HttpError> pobierz_manifest(platform::HttpClient& klient) {
  platform::HttpRequest zadanie;
  zadanie.headers.push_back("Cache-Control: no-cache");
  zadanie.timeout = LIMIT_CZASU_MANIFESTU;
  zadanie.max_body = LIMIT_ROZMIARU_MANIFESTU;
  std::string tresc;
  // Each body piece is appended as it arrives. The size bound is left to max_body on the request.
  auto odebrane = klient.get(adres_manifestu(), zadanie, [&](std::span<const std::uint8_t> kawalek) {
    tresc.append(reinterpret_cast<const char*>(kawalek.data()), kawalek.size());
    return platform::BodyStep::Continue;
  });
  if (!odebrane) return platform::unexpected(odebrane.error());
  tresc.shrink_to_fit();
  auto manifest = czytaj_manifest(tresc);
  // A reading failure keeps its text but becomes an HTTP error of the decoding kind, so callers
  // see a single error type.
  if (!manifest) return platform::unexpected(platform::http_decode_error(manifest.error().text));
  return std::move(*manifest);
}

platform::Expected<bool> nowsza_od_programu(std::string_view wersja) {
  // Both versions are parsed at each call, and whichever parse fails first gives its error text.
  auto programu = platform::parse_version(WERSJA_PROGRAMU);
  if (!programu) return platform::fail(platform::version_error_text(programu.error()));
  auto wydania = platform::parse_version(wersja);
  if (!wydania) return platform::fail(platform::version_error_text(wydania.error()));
  // Strictly greater, so a record with the program's own version is not an update.
  return platform::compare_versions(*wydania, *programu) > 0;
}

platform::Expected<std::optional<Wydanie>> wydanie_do_pobrania(Manifest manifest) {
  auto it = manifest.find(std::string(KLUCZ_PLATFORMY));
  if (it == manifest.end()) return std::optional<Wydanie>{};
  auto nowsza = nowsza_od_programu(it->second.wersja);
  if (!nowsza) return platform::unexpected(nowsza.error());
  if (!*nowsza) return std::optional<Wydanie>{};
  // The record is moved out of the map, which this function owns because it was passed by value.
  return std::optional<Wydanie>{std::move(it->second)};
}

}  // namespace quorvanta
