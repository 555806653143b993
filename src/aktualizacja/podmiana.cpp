#include "aktualizacja/podmiana.h"

#include <string>
#include <vector>

#include "aktualizacja/pobieranie.h"
#include "platform/io.h"

namespace quorvanta {

platform::Expected<void> podmien_program(const std::filesystem::path& plik, const ZrodloSciezkiProgramu& sciezka) {
  auto program = sciezka();
  if (!program) return platform::fail(std::string(BRAK_SCIEZKI_PROGRAMU));
  auto stary = sciezka_z_przyrostkiem(*program, PRZYROSTEK_STAREGO);

  (void)platform::remove_file(stary);

  if (auto ok = platform::rename_file(*program, stary); !ok) return platform::unexpected(ok.error());

  if (auto ok = platform::rename_file(plik, *program); !ok) {
    (void)platform::rename_file(stary, *program);
    return platform::unexpected(ok.error());
  }

  if (auto ok = platform::spawn_process(*program, {std::string(FLAGA_PO_AKTUALIZACJI)}); !ok) {
    (void)platform::rename_file(*program, plik);
    (void)platform::rename_file(stary, *program);
    return platform::unexpected(ok.error());
  }
  return {};
}

}  // namespace quorvanta
