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
// with nothing changed. The two changes of each route follow each other at once: the folder is
// flushed after the pair, so that no slow call leaves the names half changed.
platform::Expected<Trasa, NiepowodzenieAktualizacji> zamien_pliki(const Pliki& p,
                                                                  const std::function<void(std::string_view)>& krok) {
  auto usuniety = platform::remove_file(p.stary);
  krok("remove .old");

  auto link = platform::link_file(p.program, p.stary);
  if (link) {
    krok("link .old");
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

// A failure is told as one only where the program path holds the previous program again; where
// an undo could not bring it back, the failure says where the programs are.
NiepowodzenieAktualizacji po_cofnieciu(NiepowodzenieAktualizacji blad, const Pliki& p,
                                       const std::optional<std::string>& poprzedni,
                                       const std::optional<std::string>& nowy) {
  const auto teraz = platform::file_identity(p.program);
  if (!poprzedni || teraz == poprzedni) return blad;
  if (teraz && teraz == nowy)
    blad.gdzie_programy = "nowa wersja została na miejscu programu";
  else
    blad.gdzie_programy = "poprzedni program jest w " + p.stary.string();
  return blad;
}

}  // namespace

WynikPodmiany podmien_program(const fs::path& plik, const ZrodloSciezkiProgramu& sciezka,
                              const PoKrokuPodmiany& po_kroku, const KoniecProgramu& koniec) {
  auto krok = [&](std::string_view nazwa) {
    if (po_kroku) po_kroku(nazwa);
  };
  auto zaczal_sie = [&] { return koniec.zaczal_sie && koniec.zaczal_sie(); };
  auto program = sciezka();
  if (!program) return platform::unexpected(NiepowodzenieAktualizacji{RodzajNiepowodzenia::BrakSciezkiProgramu, {}});
  const Pliki pliki{*program, plik, sciezka_z_przyrostkiem(*program, PRZYROSTEK_STAREGO), program->parent_path()};

  // Its bytes and mode must be on the disk before the file can take the program's name.
  if (auto ok = platform::sync_file(plik); !ok) return niepowodzenie(ok.error());
  krok("sync .new");

  // Taken before anything moves and kept until this process is gone. A program file that cannot
  // be read (mode 0311) is replaced all the same: the started copy then waits on its other sign.
  auto blokada = platform::SharedFileLock::take(*program);
  auto trzymaj = [&] {
    if (blokada) std::move(*blokada).keep_until_exit();
  };

  // From the first change of names to the last, the end waits; a launcher closed before it
  // stays as it was.
  struct BezKonca final : WstrzymanieKonca {
    void teraz(std::string) override {}
  };
  std::unique_ptr<WstrzymanieKonca> wstrzymanie =
      koniec.wstrzymaj ? koniec.wstrzymaj("the renames of the program replacement") : std::make_unique<BezKonca>();
  if (!wstrzymanie) {
    (void)platform::remove_file(plik);
    return Podmiana::NieUruchomiona;
  }
  const auto poprzedni = platform::file_identity(*program);
  const auto nowy = platform::file_identity(plik);

  auto trasa = zamien_pliki(pliki, krok);
  if (!trasa) return platform::unexpected(po_cofnieciu(std::move(trasa.error()), pliki, poprzedni, nowy));
  wstrzymanie->teraz("the flush of the program's folder (the new version is in place)");
  (void)platform::sync_folder(pliki.folder);
  krok("sync folder");

  // A launcher closed meanwhile stays closed; the new program waits for the next start.
  if (zaczal_sie()) {
    trzymaj();
    return Podmiana::NieUruchomiona;
  }

  // The last step: the new program, unless the end begins while a busy file is waited for.
  wstrzymanie->teraz("the start of the new version (in place)");
  platform::SpawnRequest start{*program, {program->string(), std::string(FLAGA_PO_AKTUALIZACJI)}};
  start.abandon = zaczal_sie;
  if (auto ok = platform::spawn(start, platform::Wait::No); !ok) {
    if (ok.error().code == std::errc::operation_canceled && zaczal_sie()) {
      trzymaj();
      return Podmiana::NieUruchomiona;
    }
    wstrzymanie->teraz("the undo of the program replacement");
    cofnij(*trasa, pliki);
    return platform::unexpected(po_cofnieciu(niepowodzenie_systemu(ok.error()), pliki, poprzedni, nowy));
  }
  trzymaj();
  return Podmiana::Uruchomiona;
}

}  // namespace quorvanta
