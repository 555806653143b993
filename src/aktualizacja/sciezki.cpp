#include "aktualizacja/sciezki.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quorvanta {

std::filesystem::path kanoniczna_albo_taka_sama(const std::filesystem::path& sciezka) {
  std::error_code blad;
  auto kanoniczna = std::filesystem::canonical(sciezka, blad);
  return blad ? sciezka : kanoniczna;
}

std::optional<std::filesystem::path> sciezka_programu() {
  std::error_code blad;
  auto zgloszona = std::filesystem::read_symlink("/proc/self/exe", blad);
  if (blad || zgloszona.empty()) return std::nullopt;
  // A program file deleted or replaced under the running process is reported with " (deleted)"
  // after its name; the path is then no path of this program at all.
  struct stat wykonywany, pod_sciezka;
  if (::stat("/proc/self/exe", &wykonywany) == 0) {
    if (::stat(zgloszona.c_str(), &pod_sciezka) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    } else if (pod_sciezka.st_dev != wykonywany.st_dev || pod_sciezka.st_ino != wykonywany.st_ino) {
      return std::nullopt;
    }
  }
  return kanoniczna_albo_taka_sama(zgloszona);
}

std::filesystem::path sciezka_z_przyrostkiem(const std::filesystem::path& sciezka, std::string_view przyrostek) {
  auto nazwa = sciezka.filename();
  if (nazwa.empty() || nazwa == "." || nazwa == "..") return sciezka / std::filesystem::path(przyrostek);
  auto wynik = sciezka;
  wynik.replace_filename(nazwa.native() + std::string(przyrostek));
  return wynik;
}

}  // namespace quorvanta
