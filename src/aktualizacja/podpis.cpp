#include "aktualizacja/podpis.h"

#include <cstdint>

#include "konfiguracja/stale.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/utf8.h"

namespace quorvanta {

namespace {

bool bialy_znak(std::uint32_t kod) {
  return (kod >= 0x09 && kod <= 0x0D) || kod == 0x20 || kod == 0x85 || kod == 0xA0 || kod == 0x1680 ||
         (kod >= 0x2000 && kod <= 0x200A) || kod == 0x2028 || kod == 0x2029 || kod == 0x202F || kod == 0x205F ||
         kod == 0x3000;
}

// The code point that starts at byte i and its length in bytes; an invalid sequence counts as a
// non-space.
std::pair<std::uint32_t, std::size_t> znak_od(std::string_view t, std::size_t i) {
  const auto znak = platform::next_code_point(t, i);
  return {znak.value, znak.length};
}

// Without leading and trailing white space in the Unicode sense (the White_Space property).
std::string_view bez_bialych_znakow(std::string_view t) {
  std::size_t poczatek = 0;
  while (poczatek < t.size()) {
    auto [kod, dlugosc] = znak_od(t, poczatek);
    if (!bialy_znak(kod)) break;
    poczatek += dlugosc;
  }
  t.remove_prefix(poczatek);
  while (!t.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = t.size() - 1;
    while (start > 0 && t.size() - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    auto [kod, dlugosc] = znak_od(t, start);
    if (start + dlugosc != t.size() || !bialy_znak(kod)) break;
    t.remove_suffix(dlugosc);
  }
  return t;
}

}  // namespace

std::string tekst_podpisany(const Wydanie& wydanie) {
  std::string tekst;
  tekst += ETYKIETA_PODPISU;
  tekst += '\n';
  tekst += KLUCZ_PLATFORMY;
  tekst += '\n';
  tekst += wydanie.wersja;
  tekst += '\n';
  tekst += wydanie.sha256;
  tekst += '\n';
  tekst += std::to_string(wydanie.rozmiar);
  return tekst;
}

bool sprawdz_podpis(const Wydanie& wydanie, std::string_view klucz) {
  auto bajty_klucza = platform::decode_base64(bez_bialych_znakow(klucz));
  if (!bajty_klucza || bajty_klucza->size() != 32) return false;
  auto bajty_podpisu = platform::decode_base64(bez_bialych_znakow(wydanie.podpis));
  if (!bajty_podpisu || bajty_podpisu->size() != 64) return false;
  std::string wiadomosc = tekst_podpisany(wydanie);
  return platform::verify_ed25519(
      std::span<const std::uint8_t, 32>(bajty_klucza->data(), 32),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wiadomosc.data()), wiadomosc.size()),
      std::span<const std::uint8_t, 64>(bajty_podpisu->data(), 64));
}

}  // namespace quorvanta
