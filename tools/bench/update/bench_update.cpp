// Runs one update check (manifest, signature, download, SHA-256, ".new" file) against the
// manifest that QUORVANTA_AKTUALIZACJA_URL names, as if the program file were the given path.
// Prints the version and the written file, or "no update"; a failure goes to the standard error
// stream with exit code 1.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "aktualizacja/pobieranie.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM-PATH\n", argv[0]);
    return 2;
  }
  const std::filesystem::path program = argv[1];
  auto wynik = quorvanta::sprawdz_i_pobierz(nullptr, [&] { return std::optional(program); });
  if (!wynik) {
    std::fprintf(stderr, "bench_update: %s\n", wynik.error().text.c_str());
    return 1;
  }
  if (!*wynik) {
    std::printf("no update\n");
    return 0;
  }
  std::printf("%s %s\n", (*wynik)->wersja.c_str(), (*wynik)->plik.c_str());
  return 0;
}
