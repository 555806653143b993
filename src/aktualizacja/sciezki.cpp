/*
 * Works out the running program's path and derives its ".old" and ".new" sibling names.
 */
#include "aktualizacja/sciezki.h"

#include "platform/processes.h"

namespace quorvanta {

std::optional<std::filesystem::path> sciezka_programu() {
  auto sciezka = platform::current_program_path();
  if (!sciezka) return std::nullopt;
  return *std::move(sciezka);
}

std::filesystem::path sciezka_z_przyrostkiem(const std::filesystem::path& sciezka, std::string_view przyrostek) {
  auto nazwa = sciezka.filename();
  // A path that ends in a separator has an empty file name, so "dir/" gets the suffix as a new
  // component: "dir/.old".
  if (nazwa.empty() || nazwa == "." || nazwa == "..") return sciezka / std::filesystem::path(przyrostek);
  auto wynik = sciezka;
  // The suffix is appended to the whole name, so "app.exe" becomes "app.exe.new" and the extension
  // is kept.
  wynik.replace_filename(nazwa.native() + std::string(przyrostek));
  return wynik;
}

}  // namespace quorvanta
