#include "aktualizacja/manifest.h"

#include <array>
#include <cstdlib>

#include "konfiguracja/stale.h"
#include "platform/json.h"
#include "platform/semver.h"
#include "platform/utf8.h"

namespace quorvanta {

namespace {

std::string w_cudzyslowie(std::string_view tekst) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string wynik = "\"";
  for (char c : tekst) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': wynik += "\\\""; break;
      case '\\': wynik += "\\\\"; break;
      case '\n': wynik += "\\n"; break;
      case '\r': wynik += "\\r"; break;
      case '\t': wynik += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          wynik += "\\u{";
          if (b >= 0x10) wynik += hex[b >> 4];
          wynik += hex[b & 0xF];
          wynik += '}';
        } else {
          wynik += c;
        }
    }
  }
  wynik += '"';
  return wynik;
}

using platform::JsonReader;

// A number other than an unsigned 64-bit one that is written without fraction or exponent: a
// negative or too large integer.
bool zapis_calkowity(std::string_view zapis) { return zapis.find_first_of(".eE") == std::string_view::npos; }

// The value that starts next, as type errors name it: `string "x"`, `integer `5``, `map`, ...
// Scalars are read to be named; containers are not entered.
platform::Expected<std::string> opis_wartosci(JsonReader& r, JsonReader::Kind rodzaj) {
  switch (rodzaj) {
    case JsonReader::Kind::Null:
      if (auto ok = r.read_null(); !ok) return platform::unexpected(ok.error());
      return std::string("null");
    case JsonReader::Kind::Bool: {
      auto b = r.read_bool();
      if (!b) return platform::unexpected(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case JsonReader::Kind::Number: {
      auto n = r.read_number();
      if (!n) return platform::unexpected(n.error());
      const std::string zapis(n->written);
      return n->is_unsigned || zapis_calkowity(zapis) ? "integer `" + zapis + "`" : "floating point `" + zapis + "`";
    }
    case JsonReader::Kind::String: {
      auto t = r.read_string();
      if (!t) return platform::unexpected(t.error());
      return "string " + w_cudzyslowie(*t);
    }
    case JsonReader::Kind::Array: return std::string("sequence");
    case JsonReader::Kind::Object: return std::string("map");
  }
  return std::string("value");
}

platform::Unexpected<platform::Error> zly_typ(JsonReader& r, JsonReader::Kind rodzaj, std::string_view oczekiwane) {
  auto opis = opis_wartosci(r, rodzaj);
  if (!opis) return platform::unexpected(opis.error());
  return platform::fail("invalid type: " + *opis + ", expected " + std::string(oczekiwane));
}

constexpr std::array<std::string_view, 5> POLA = {"wersja", "url", "sha256", "rozmiar", "podpis"};

// Field number i of the record (declaration order), read from the value that starts next.
platform::Expected<void> ustaw_pole(JsonReader& r, Wydanie& w, std::size_t i) {
  auto rodzaj = r.peek();
  if (!rodzaj) return platform::unexpected(rodzaj.error());
  if (i == 3) {
    if (*rodzaj != JsonReader::Kind::Number) return zly_typ(r, *rodzaj, "u64");
    auto n = r.read_number();
    if (!n) return platform::unexpected(n.error());
    if (n->is_unsigned) {
      w.rozmiar = n->value;
      return {};
    }
    const std::string zapis(n->written);
    if (zapis_calkowity(zapis)) return platform::fail("invalid value: integer `" + zapis + "`, expected u64");
    return platform::fail("invalid type: floating point `" + zapis + "`, expected u64");
  }
  if (*rodzaj != JsonReader::Kind::String) return zly_typ(r, *rodzaj, "a string");
  auto t = r.read_string();
  if (!t) return platform::unexpected(t.error());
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
    if (auto ok = r.begin_object(); !ok) return platform::unexpected(ok.error());
    std::array<bool, 5> jest{};
    std::string nazwa;
    for (;;) {
      nazwa.clear();
      auto dalej = r.next_member(&nazwa);
      if (!dalej) return platform::unexpected(dalej.error());
      if (!*dalej) break;
      std::size_t i = 0;
      while (i < POLA.size() && POLA[i] != nazwa) ++i;
      if (i == POLA.size()) {
        // Other members are allowed whatever they hold, and never held.
        if (auto ok = r.skip_value(); !ok) return platform::unexpected(ok.error());
        continue;
      }
      if (jest[i]) return platform::fail("duplicate field `" + nazwa + "`");
      jest[i] = true;
      if (auto ok = ustaw_pole(r, w, i); !ok) return platform::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < POLA.size(); ++i)
      if (!jest[i]) return platform::fail("missing field `" + std::string(POLA[i]) + "`");
    return w;
  }
  if (*rodzaj == JsonReader::Kind::Array) {
    if (auto ok = r.begin_array(); !ok) return platform::unexpected(ok.error());
    std::size_t liczba = 0;
    for (;;) {
      auto dalej = r.next_item();
      if (!dalej) return platform::unexpected(dalej.error());
      if (!*dalej) break;
      auto ok = liczba < POLA.size() ? ustaw_pole(r, w, liczba) : r.skip_value();
      if (!ok) return platform::unexpected(ok.error());
      ++liczba;
    }
    if (liczba != POLA.size())
      return platform::fail("invalid length " + std::to_string(liczba) + ", expected " + std::string(opis_wydania()) +
                            " with 5 elements");
    return w;
  }
  return zly_typ(r, *rodzaj, opis_wydania());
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
  if (*rodzaj != JsonReader::Kind::Object) return zly_typ(r, *rodzaj, "a map");
  if (auto ok = r.begin_object(); !ok) return platform::unexpected(ok.error());
  Manifest manifest;
  std::string klucz;
  for (;;) {
    klucz.clear();
    auto dalej = r.next_member(&klucz);
    if (!dalej) return platform::unexpected(dalej.error());
    if (!*dalej) break;
    auto wydanie = czytaj_wydanie(r);
    if (!wydanie) return platform::unexpected(wydanie.error());
    // A repeated key: the last one wins.
    if (klucz == KLUCZ_PLATFORMY) manifest.insert_or_assign(klucz, std::move(*wydanie));
  }
  if (auto ok = r.finish(); !ok) return platform::unexpected(ok.error());
  return manifest;
}

platform::Expected<Manifest, platform::HttpError> pobierz_manifest(platform::HttpClient& klient) {
  platform::HttpRequest zadanie;
  zadanie.headers.push_back("Cache-Control: no-cache");
  zadanie.timeout = LIMIT_CZASU_MANIFESTU;
  zadanie.max_body = LIMIT_ROZMIARU_MANIFESTU;
  std::string tresc;
  auto odebrane = klient.get(adres_manifestu(), zadanie, [&](std::span<const std::uint8_t> kawalek) {
    tresc.append(reinterpret_cast<const char*>(kawalek.data()), kawalek.size());
    return platform::BodyStep::Continue;
  });
  if (!odebrane) return platform::unexpected(odebrane.error());
  tresc.shrink_to_fit();
  auto manifest = czytaj_manifest(tresc);
  if (!manifest) return platform::unexpected(platform::http_decode_error(manifest.error().text));
  return std::move(*manifest);
}

platform::Expected<bool> nowsza_od_programu(std::string_view wersja) {
  auto programu = platform::parse_version(WERSJA_PROGRAMU);
  if (!programu) return platform::fail(platform::version_error_text(programu.error()));
  auto wydania = platform::parse_version(wersja);
  if (!wydania) return platform::fail(platform::version_error_text(wydania.error()));
  return platform::compare_versions(*wydania, *programu) > 0;
}

platform::Expected<std::optional<Wydanie>> wydanie_do_pobrania(Manifest manifest) {
  auto it = manifest.find(std::string(KLUCZ_PLATFORMY));
  if (it == manifest.end()) return std::optional<Wydanie>{};
  auto nowsza = nowsza_od_programu(it->second.wersja);
  if (!nowsza) return platform::unexpected(nowsza.error());
  if (!*nowsza) return std::optional<Wydanie>{};
  return std::optional<Wydanie>{std::move(it->second)};
}

}  // namespace quorvanta
