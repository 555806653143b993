// Runs one update check (manifest, signature, download, SHA-256, ".new" file) against the
// manifest that QUORVANTA_AKTUALIZACJA_URL names, as if the program file were the given path;
// with "memory" after it, the download waits in memory as where the folder refuses a file without
// a name.
// Prints the version and the written file, or "no update"; then, on a second line, the resident
// memory before the check and the peak after it, in KiB, so the check's own share can be told
// from that of the libraries loaded at exec. A failure goes to the standard error stream with
// exit code 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "aktualizacja/pobieranie.h"

namespace {

long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') kib = std::strtol(line + length + 1, nullptr, 10);
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "memory") != 0)) {
    std::fprintf(stderr, "usage: %s PROGRAM-PATH [memory]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path program = argv[1];
  const auto miejsce = argc == 3 ? quorvanta::MiejscePobrania::Pamiec : quorvanta::MiejscePobrania::PlikBezNazwy;
  const long before = status_kib("VmRSS");
  auto wynik = quorvanta::sprawdz_i_pobierz(nullptr, [&] { return std::optional(program); }, miejsce);
  if (!wynik) {
    std::fprintf(stderr, "bench_update: %s\n", wynik.error().tekst().c_str());
    return 1;
  }
  if (!*wynik)
    std::printf("no update\n");
  else
    std::printf("%s %s\n", (*wynik)->wersja.c_str(), (*wynik)->plik.c_str());
  std::printf("%ld %ld\n", before, status_kib("VmHWM"));
  return 0;
}
