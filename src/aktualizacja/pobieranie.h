#pragma once
// The update check of one start: manifest, record, signature, address, download, ".new" file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aktualizacja/sciezki.h"
#include "platform/expected.h"
#include "shell/window.h"

namespace quorvanta {

inline constexpr std::chrono::milliseconds LIMIT_CZASU_POBIERANIA{120000};

inline constexpr std::string_view ZLY_PODPIS_MANIFESTU = "zły podpis manifestu";
inline constexpr std::string_view BRAK_SCIEZKI_PROGRAMU = "brak ścieżki programu";
inline constexpr std::string_view PLIK_WIEKSZY_NIZ_W_MANIFESCIE = "plik większy niż w manifeście";
inline constexpr std::string_view PLIK_NIE_ZGADZA_SIE = "plik nie zgadza się z podpisanym manifestem";

// A verified new program file: the manifest's version as written, and the ".new" file.
struct Pobranie {
  std::string wersja;
  std::filesystem::path plik;
};

// No update (an empty optional), a failure text, or the written download.
using WynikSprawdzenia = platform::Expected<std::optional<Pobranie>>;

// The whole check; okno (window "main" or none) only hears the version being downloaded.
// Writes nothing to the standard error stream.
WynikSprawdzenia sprawdz_i_pobierz(const std::shared_ptr<shell::Window>& okno,
                                   const ZrodloSciezkiProgramu& sciezka = sciezka_programu);

// Tells the update page the version being downloaded, with every character but ".", ASCII digits
// and ASCII letters left out. Nothing without a window; errors are dropped.
void pokaz_pobieranie_wersji(const std::shared_ptr<shell::Window>& okno, std::string_view wersja);

}  // namespace quorvanta
