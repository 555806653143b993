#include "aktualizacja/manifest.h"

#include <array>
#include <cstdlib>

#include "konfiguracja/stale.h"
#include "platform/json.h"
#include "platform/semver.h"

namespace quorvanta {

namespace {

using platform::JsonValue;

bool poprawny_utf8(std::string_view tekst) {
  std::size_t i = 0;
  while (i < tekst.size()) {
    auto b = static_cast<unsigned char>(tekst[i]);
    std::size_t dalsze;
    std::uint32_t kod;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      dalsze = 1, kod = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      dalsze = 2, kod = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      dalsze = 3, kod = b & 0x07;
    } else {
      return false;
    }
    if (i + dalsze >= tekst.size()) return false;
    for (std::size_t k = 1; k <= dalsze; ++k) {
      auto c = static_cast<unsigned char>(tekst[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      kod = (kod << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((dalsze == 2 && kod < 0x800) || (dalsze == 3 && kod < 0x10000) || kod > 0x10FFFF ||
        (kod >= 0xD800 && kod <= 0xDFFF))
      return false;
    i += dalsze + 1;
  }
  return true;
}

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

// A number other than an unsigned 64-bit one that is written without fraction or exponent: a
// negative or too large integer.
bool zapis_calkowity(const std::string& zapis) { return zapis.find_first_of(".eE") == std::string::npos; }

// The unexpected value as type errors name it: `string "x"`, `integer `5``, `map`, ...
std::string opis_wartosci(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_number) + "`";
    case JsonValue::Kind::OtherNumber:
      return zapis_calkowity(v.text) ? "integer `" + v.text + "`" : "floating point `" + v.text + "`";
    case JsonValue::Kind::String: return "string " + w_cudzyslowie(v.text);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

platform::Unexpected<platform::Error> zly_typ(const JsonValue& v, std::string_view oczekiwane) {
  return platform::fail("invalid type: " + opis_wartosci(v) + ", expected " + std::string(oczekiwane));
}

platform::Expected<std::string> tekst(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return zly_typ(v, "a string");
  return v.text;
}

platform::Expected<std::uint64_t> liczba_u64(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Unsigned) return v.unsigned_number;
  if (v.kind == JsonValue::Kind::OtherNumber && zapis_calkowity(v.text))
    return platform::fail("invalid value: integer `" + v.text + "`, expected u64");
  return zly_typ(v, "u64");
}

constexpr std::array<std::string_view, 5> POLA = {"wersja", "url", "sha256", "rozmiar", "podpis"};

// Field number i of the record (declaration order) from a JSON value.
platform::Expected<void> ustaw_pole(Wydanie& w, std::size_t i, const JsonValue& v) {
  if (i == 3) {
    auto n = liczba_u64(v);
    if (!n) return platform::unexpected(n.error());
    w.rozmiar = *n;
    return {};
  }
  auto t = tekst(v);
  if (!t) return platform::unexpected(t.error());
  std::string* cel[] = {&w.wersja, &w.url, &w.sha256, nullptr, &w.podpis};
  *cel[i] = std::move(*t);
  return {};
}

platform::Expected<Wydanie> czytaj_wydanie(const JsonValue& v) {
  Wydanie w;
  if (v.kind == JsonValue::Kind::Object) {
    std::array<bool, 5> jest{};
    for (const auto& [nazwa, wartosc] : v.members) {
      std::size_t i = 0;
      while (i < POLA.size() && POLA[i] != nazwa) ++i;
      if (i == POLA.size()) continue;  // other members are allowed whatever they hold
      if (jest[i]) return platform::fail("duplicate field `" + nazwa + "`");
      jest[i] = true;
      if (auto ok = ustaw_pole(w, i, wartosc); !ok) return platform::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < POLA.size(); ++i)
      if (!jest[i]) return platform::fail("missing field `" + std::string(POLA[i]) + "`");
    return w;
  }
  if (v.kind == JsonValue::Kind::Array) {
    for (std::size_t i = 0; i < v.items.size() && i < POLA.size(); ++i)
      if (auto ok = ustaw_pole(w, i, v.items[i]); !ok) return platform::unexpected(ok.error());
    if (v.items.size() != POLA.size())
      return platform::fail("invalid length " + std::to_string(v.items.size()) + ", expected " +
                            std::string(opis_wydania()) + " with 5 elements");
    return w;
  }
  return zly_typ(v, opis_wydania());
}

}  // namespace

std::string_view opis_wydania() { return "struct Wydanie"; }

std::string adres_manifestu() {
  const char* wartosc = std::getenv(std::string(QUORVANTA_AKTUALIZACJA_URL).c_str());
  if (wartosc != nullptr && poprawny_utf8(wartosc)) return wartosc;
  return std::string(DOMYSLNY_ADRES_MANIFESTU);
}

platform::Expected<Manifest> czytaj_manifest(std::string_view json) {
  auto drzewo = platform::parse_json(json);
  if (!drzewo) return platform::unexpected(drzewo.error());
  if (drzewo->kind != JsonValue::Kind::Object) return zly_typ(*drzewo, "a map");
  Manifest manifest;
  for (const auto& [klucz, wartosc] : drzewo->members) {
    auto wydanie = czytaj_wydanie(wartosc);
    if (!wydanie) return platform::unexpected(wydanie.error());
    manifest.insert_or_assign(klucz, std::move(*wydanie));  // a repeated key: the last one wins
  }
  return manifest;
}

platform::Expected<Manifest, platform::HttpError> pobierz_manifest(platform::HttpClient& klient) {
  platform::HttpRequest zadanie;
  zadanie.headers.push_back("Cache-Control: no-cache");
  zadanie.timeout = LIMIT_CZASU_MANIFESTU;
  std::string tresc;
  auto odebrane = klient.get(adres_manifestu(), zadanie, [&](std::span<const std::uint8_t> kawalek) {
    tresc.append(reinterpret_cast<const char*>(kawalek.data()), kawalek.size());
    return platform::BodyStep::Continue;
  });
  if (!odebrane) return platform::unexpected(odebrane.error());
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
