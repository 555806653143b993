// The manifest reader, and the version rule over whatever records it gives.
#include <cstdint>
#include <string_view>

#include "aktualizacja/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = quorvanta::czytaj_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto& [klucz, wydanie] : *manifest) (void)quorvanta::nowsza_od_programu(wydanie.wersja);
  (void)quorvanta::wydanie_do_pobrania(std::move(*manifest));
  return 0;
}
