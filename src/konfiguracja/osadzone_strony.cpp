/*
 * Looks up embedded files by exact path in the build-generated map and decompresses the matching
 * Brotli stream into a new buffer. Listing paths reads the map without decompressing anything.
 */
#include "konfiguracja/osadzone_strony.h"

#include <algorithm>

#include "platform/brotli.h"

namespace quorvanta {

OsadzoneStrony::OsadzoneStrony(std::span<const OsadzonyPlik> pliki) : pliki_(pliki) {}

std::optional<std::vector<std::uint8_t>> OsadzoneStrony::znajdz(std::string_view sciezka) const {
  auto wpis = std::find_if(pliki_.begin(), pliki_.end(), [&](const OsadzonyPlik& p) { return p.sciezka == sciezka; });
  if (wpis == pliki_.end()) return std::nullopt;
  // Decompression runs again on every call, because no decoded bytes are kept.
  return platform::decompress_brotli(wpis->dane);
}

std::vector<std::string_view> OsadzoneStrony::lista_plikow() const {
  std::vector<std::string_view> lista;
  lista.reserve(pliki_.size());
  for (const auto& p : pliki_) lista.push_back(p.sciezka);
  return lista;
}

OsadzoneStrony osadzone_strony() { return OsadzoneStrony(osadzone_pliki()); }

}  // namespace quorvanta
