#include "aktualizacja/podmiana.h"

#include <string>
#include <vector>

#include "aktualizacja/pobieranie.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace quorvanta {

platform::Expected<void> podmien_program(const std::filesystem::path& plik, const ZrodloSciezkiProgramu& sciezka,
                                         const PoKrokuPodmiany& po_kroku, const KoniecSieZaczal& koniec) {
  auto krok = [&](std::string_view nazwa) {
    if (po_kroku) po_kroku(nazwa);
  };
  auto program = sciezka();
  if (!program) return platform::fail(tekst_niepowodzenia(RodzajNiepowodzenia::BrakSciezkiProgramu));
  auto stary = sciezka_z_przyrostkiem(*program, PRZYROSTEK_STAREGO);
  const auto folder = program->parent_path();

  // Its bytes and mode must be on the disk before the file can take the program's name.
  if (auto ok = platform::sync_file(plik); !ok) return platform::unexpected(ok.error());
  krok("sync .new");

  // Taken before anything moves and kept until this process is gone; a file this process
  // cannot read is no program it can stand behind.
  auto blokada = platform::SharedFileLock::take(*program);
  if (!blokada) return platform::unexpected(blokada.error());

  auto usuniety = platform::remove_file(stary);
  krok("remove .old");

  if (auto ok = platform::link_file(*program, stary); !ok) {
    // ".old" is still there because it could not be deleted: that is the error worth telling.
    if (!usuniety && platform::file_exists(stary)) return platform::unexpected(usuniety.error());
    return platform::unexpected(ok.error());
  }
  krok("link .old");
  (void)platform::sync_folder(folder);
  krok("sync folder");

  if (auto ok = platform::rename_file(plik, *program); !ok) {
    (void)platform::remove_file(stary);
    (void)platform::sync_folder(folder);
    return platform::unexpected(ok.error());
  }
  krok("rename .new");
  (void)platform::sync_folder(folder);
  krok("sync folder");

  // A launcher closed meanwhile stays closed; the new program waits for the next start.
  if (koniec && koniec()) {
    std::move(*blokada).keep_until_exit();
    return {};
  }

  if (auto ok = platform::spawn({*program, {program->string(), std::string(FLAGA_PO_AKTUALIZACJI)}}, platform::Wait::No);
      !ok) {
    // Back the way it came, with a whole program at the program path throughout.
    (void)platform::link_file(*program, plik);
    (void)platform::rename_file(stary, *program);
    (void)platform::sync_folder(folder);
    return platform::unexpected(ok.error());
  }
  std::move(*blokada).keep_until_exit();
  return {};
}

}  // namespace quorvanta
