/*
 * Builds the texts of update failures and the single standard-error line that reports one,
 * escaping anything a terminal would act on. linia_niepowodzenia passes both the version and the
 * failure text through bez_znakow_sterujacych, which walks the input code point by code point.
 */
#include "aktualizacja/niepowodzenie.h"

#include <cstdint>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quorvanta {

std::string tekst_niepowodzenia(RodzajNiepowodzenia rodzaj, std::string_view szczegol) {
  // No default: a kind without a text does not build.
  switch (rodzaj) {
    case RodzajNiepowodzenia::ZlyPodpisManifestu: return "zły podpis manifestu";
    case RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar: return "niedozwolony adres albo rozmiar";
    case RodzajNiepowodzenia::BrakSciezkiProgramu: return "brak ścieżki programu";
    case RodzajNiepowodzenia::BrakPamieciNaPlik:
      return "brak pamięci na plik o rozmiarze " + std::string(szczegol) + " bajtów";
    case RodzajNiepowodzenia::PlikWiekszyNizWManifescie: return "plik większy niż w manifeście";
    case RodzajNiepowodzenia::PlikNieZgadzaSie: return "plik nie zgadza się z podpisanym manifestem";
    case RodzajNiepowodzenia::BladHttp:
    case RodzajNiepowodzenia::BladAdresu:
    case RodzajNiepowodzenia::BladWydania:
    case RodzajNiepowodzenia::BladSystemu: return std::string(szczegol);
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return std::string(szczegol);
}

NiepowodzenieAktualizacji niepowodzenie_systemu(platform::Error blad) {
  return {RodzajNiepowodzenia::BladSystemu, std::move(blad.text), blad.code};
}

std::string linia_niepowodzenia(const NiepowodzenieAktualizacji& niepowodzenie, std::optional<std::string_view> wersja) {
  std::string linia = "aktualizacja";
  // The version is escaped like the text, so neither can break the line.
  if (wersja) linia += ' ' + bez_znakow_sterujacych(*wersja);
  linia += ": " + bez_znakow_sterujacych(niepowodzenie.tekst());
  linia += '\n';
  return linia;
}

std::string bez_znakow_sterujacych(std::string_view tekst) {
  std::string wynik;
  wynik.reserve(tekst.size());
  auto bajt = [&](std::uint8_t b) { wynik += "\\x" + platform::hex_lower({&b, 1}); };
  for (std::size_t i = 0; i < tekst.size();) {
    // Decodes the code point at i. c is its first byte and drives the single-byte cases below.
    const auto znak = platform::next_code_point(tekst, i);
    const auto c = static_cast<unsigned char>(tekst[i]);
    // Each byte of an invalid sequence or a C1 character is written as \xNN: U+0085, encoded C2
    // 85, becomes \xc2\x85.
    if (!znak.valid || (znak.value >= 0x80 && znak.value <= 0x9F)) {
      for (std::size_t j = 0; j < znak.length; ++j) bajt(static_cast<unsigned char>(tekst[i + j]));
    } else if (c == '\\') {
      wynik += "\\\\";
    } else if (c == '\n') {
      wynik += "\\n";
    } else if (c == '\r') {
      wynik += "\\r";
    } else if (c == '\t') {
      wynik += "\\t";
    } else if (c == 0x1B) {
      wynik += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      bajt(c);
    } else {
      // Any other character, multi-byte ones included, is copied whole.
      wynik.append(tekst.substr(i, znak.length));
    }
    i += znak.length;
  }
  return wynik;
}

}  // namespace quorvanta
