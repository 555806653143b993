#include "aktualizacja/podmiana.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/processes.h"

namespace quorvanta {

namespace {

namespace fs = std::filesystem;

// How the names were changed, so that they are changed back the same way.
enum class Trasa { DrugaNazwa, Zamiana, DwieZmianyNazwy };

struct Pliki {
  fs::path program, nowy, stary, folder;
};

platform::Unexpected<NiepowodzenieAktualizacji> niepowodzenie(const platform::Error& blad) {
  return platform::unexpected(niepowodzenie_systemu(blad));
}

// The program file to ".old" and plik to the program file; the route taken, or the first error
// with nothing changed.
platform::Expected<Trasa, NiepowodzenieAktualizacji> zamien_pliki(const Pliki& p,
                                                                  const std::function<void(std::string_view)>& krok) {
  auto usuniety = platform::remove_file(p.stary);
  krok("remove .old");

  auto link = platform::link_file(p.program, p.stary);
  if (link) {
    krok("link .old");
    (void)platform::sync_folder(p.folder);
    krok("sync folder");
    if (auto ok = platform::rename_file(p.nowy, p.program); !ok) {
      (void)platform::remove_file(p.stary);
      (void)platform::sync_folder(p.folder);
      return niepowodzenie(ok.error());
    }
    krok("rename .new");
    return Trasa::DrugaNazwa;
  }
  // ".old" is still there because it could not be deleted: no route can take its name.
  if (platform::file_exists(p.stary)) return niepowodzenie(usuniety ? link.error() : usuniety.error());

  // Refused links (protected hard links, file systems without them, a full link count): the
  // other routes only rename.
  if (platform::exchange_files(p.nowy, p.program)) {
    krok("exchange .new");
    (void)platform::sync_folder(p.folder);
    krok("sync folder");
    if (auto ok = platform::rename_file(p.nowy, p.stary); !ok) {
      (void)platform::exchange_files(p.nowy, p.program);
      (void)platform::sync_folder(p.folder);
      return niepowodzenie(ok.error());
    }
    krok("rename exchanged");
    return Trasa::Zamiana;
  }

  // No swap either: the two renames, with no program at the program path between them.
  if (auto ok = platform::rename_file(p.program, p.stary); !ok) return niepowodzenie(ok.error());
  krok("rename .old");
  (void)platform::sync_folder(p.folder);
  krok("sync folder");
  if (auto ok = platform::rename_file(p.nowy, p.program); !ok) {
    (void)platform::rename_file(p.stary, p.program);
    (void)platform::sync_folder(p.folder);
    return niepowodzenie(ok.error());
  }
  krok("rename .new");
  return Trasa::DwieZmianyNazwy;
}

// Back the way it came: the new file to plik, the previous program to the program path.
void cofnij(Trasa trasa, const Pliki& p) {
  switch (trasa) {
    case Trasa::DrugaNazwa:
      (void)platform::link_file(p.program, p.nowy);
      (void)platform::rename_file(p.stary, p.program);
      break;
    case Trasa::Zamiana:
      (void)platform::exchange_files(p.stary, p.program);
      (void)platform::rename_file(p.stary, p.nowy);
      break;
    case Trasa::DwieZmianyNazwy:
      (void)platform::rename_file(p.program, p.nowy);
      (void)platform::rename_file(p.stary, p.program);
      break;
  }
  (void)platform::sync_folder(p.folder);
}

}  // namespace

WynikPodmiany podmien_program(const fs::path& plik, const ZrodloSciezkiProgramu& sciezka,
                              const PoKrokuPodmiany& po_kroku, const KoniecSieZaczal& koniec) {
  auto krok = [&](std::string_view nazwa) {
    if (po_kroku) po_kroku(nazwa);
  };
  auto program = sciezka();
  if (!program) return platform::unexpected(NiepowodzenieAktualizacji{RodzajNiepowodzenia::BrakSciezkiProgramu, {}});
  const Pliki pliki{*program, plik, sciezka_z_przyrostkiem(*program, PRZYROSTEK_STAREGO), program->parent_path()};

  // Its bytes and mode must be on the disk before the file can take the program's name.
  if (auto ok = platform::sync_file(plik); !ok) return niepowodzenie(ok.error());
  krok("sync .new");

  // Taken before anything moves and kept until this process is gone. A program file that cannot
  // be read (mode 0311) is replaced all the same: the started copy then waits on its other sign.
  auto blokada = platform::SharedFileLock::take(*program);

  auto trasa = zamien_pliki(pliki, krok);
  if (!trasa) return platform::unexpected(std::move(trasa.error()));
  (void)platform::sync_folder(pliki.folder);
  krok("sync folder");

  // A launcher closed meanwhile stays closed; the new program waits for the next start.
  if (koniec && koniec()) {
    if (blokada) std::move(*blokada).keep_until_exit();
    return {};
  }

  // The last step: the new program.
  if (auto ok = platform::spawn({*program, {program->string(), std::string(FLAGA_PO_AKTUALIZACJI)}}, platform::Wait::No);
      !ok) {
    cofnij(*trasa, pliki);
    return niepowodzenie(ok.error());
  }
  if (blokada) std::move(*blokada).keep_until_exit();
  return {};
}

}  // namespace quorvanta
