#pragma once
// The update check of one start: manifest, record, signature, address, download, ".new" file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aktualizacja/niepowodzenie.h"
#include "aktualizacja/sciezki.h"
#include "platform/expected.h"
#include "shell/window.h"

namespace quorvanta {

inline constexpr std::chrono::milliseconds LIMIT_CZASU_POBIERANIA{120000};

// A verified new program file: the manifest's version as written, and the ".new" file.
struct Pobranie {
  std::string wersja;
  std::filesystem::path plik;
};

// No update (an empty optional), a failure, or the written download.
using WynikSprawdzenia = platform::Expected<std::optional<Pobranie>, NiepowodzenieAktualizacji>;

// Where the download waits for its checks: in a file without a name where the program folder
// can hold one, else in memory; Pamiec takes memory whatever the folder can do.
enum class MiejscePobrania { PlikBezNazwy, Pamiec };

// The whole check; okno (window "main" or none) only hears the version being downloaded.
// Writes nothing to the standard error stream.
WynikSprawdzenia sprawdz_i_pobierz(const std::shared_ptr<shell::Window>& okno,
                                   const ZrodloSciezkiProgramu& sciezka = sciezka_programu,
                                   MiejscePobrania miejsce = MiejscePobrania::PlikBezNazwy);

// Tells the update page the version being downloaded, with every character but ".", ASCII digits
// and ASCII letters left out. Nothing without a window; errors are dropped.
void pokaz_pobieranie_wersji(const std::shared_ptr<shell::Window>& okno, std::string_view wersja);

}  // namespace quorvanta
