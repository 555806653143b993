// The signature check on every record of a manifest, with the test key built in.
#include <cstdint>
#include <string_view>

#include "aktualizacja/manifest.h"
#include "aktualizacja/podpis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = quorvanta::czytaj_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto& [klucz, wydanie] : *manifest) (void)quorvanta::sprawdz_podpis(wydanie);
  return 0;
}
