#pragma once
// The application context: everything compiled into the launcher for the shell, built once per
// process before the shell exists and read-only afterwards.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "konfiguracja/osadzone_strony.h"
#include "konfiguracja/uprawnienia.h"
#include "platform/semver.h"
#include "shell/context.h"
#include "shell/window.h"

namespace quorvanta {

struct RozmiarOkna {
  std::uint32_t szerokosc = 0, wysokosc = 0;
};
struct Polozenie {
  std::uint32_t x = 0, y = 0;
};

// Packaging settings for other operating systems; nothing on this one reads them.
struct UstawieniaPakowania {
  std::string wydanie_pakietu;          // release of the Linux packages
  std::string minimalna_wersja_macos;
  std::string minimalna_wersja_ios;
  RozmiarOkna okno_obrazu_dysku;        // the macOS disk image's window
  Polozenie polozenie_programu;         // the program's icon in it
  Polozenie polozenie_folderu_aplikacji;
  std::uint32_t minimalny_poziom_sdk_androida = 0;
};

struct Konfiguracja {
  std::string nazwa_produktu;
  std::string nazwa_pliku_programu;
  std::string wersja_programu;
  std::string identyfikator;
  std::vector<shell::WindowConfig> okna;       // windows the shell would open by itself
  std::optional<std::string> polityka_tresci;  // content-security policy of the pages
  std::vector<std::string> zdolnosci;          // capabilities granting permissions to windows
  std::filesystem::path katalog_stron;         // build time: the folder the embedded files came from
  std::vector<std::string> ikony;              // build time
  std::unordered_map<std::string, nlohmann::json> wtyczki;
  UstawieniaPakowania pakowanie;
  std::optional<std::filesystem::path> staly_folder_widoku;  // none: the system's own
};

struct InformacjePakietu {
  std::string nazwa;
  platform::Version wersja_programu;
  std::string_view autorzy;
  std::string_view opis;
  std::string_view nazwa_pakietu;
};

// One grant (or explicit denial) of a command: the windows, web views and page origins it names.
struct DostepPolecenia {
  std::vector<std::string> okna;
  std::vector<std::string> widoki;
  std::vector<std::string> pochodzenia;
};
// Command name ("core:app|version") to the grants or denials that name it.
using TablicaDostepu = std::map<std::string, std::vector<DostepPolecenia>, std::less<>>;

struct WartosciZakresu {
  std::vector<nlohmann::json> dozwolone;
  std::vector<nlohmann::json> zabronione;
};
// Scope values of a granted permission, by command or by plug-in, with the resolved values cached.
struct TablicaZakresow {
  std::map<std::string, WartosciZakresu> wpisy;
  std::map<std::string, nlohmann::json> rozwiazane;
};

class KontekstAplikacji final : public shell::AppContext {
 public:
  Konfiguracja konfiguracja;
  std::unique_ptr<OsadzoneStrony> osadzone_strony;
  std::optional<shell::Image> domyslna_ikona;
  std::optional<std::vector<std::uint8_t>> ikona_aplikacji;
  InformacjePakietu informacje_pakietu;
  KatalogiUprawnien katalogi_uprawnien;
  TablicaDostepu dozwolone_polecenia;
  TablicaDostepu zabronione_polecenia;
  TablicaZakresow zakresy_polecen;
  TablicaZakresow zakresy_globalne;
  std::optional<std::vector<std::string>> skrypty_wtyczek;

  std::string_view identifier() const override;
  std::string_view product_name() const override;
  const nlohmann::json* plugin_config(std::string_view plugin) const override;
  std::optional<std::vector<std::uint8_t>> asset(std::string_view key) const override;
  const std::optional<shell::Image>& default_window_icon() const override;
  // The PNG images of the program's icon resource from 32 px up.
  std::vector<shell::ThemeIcon> theme_icons() const override;
  // Allowed only when a grant names the caller and no denial does; both tables are empty.
  bool command_allowed(std::string_view command, const shell::CommandCaller& caller) const override;
};

// Builds the context on the calling thread; a copy of the pages goes into it. A broken invariant
// ends the process; a missing icon only leaves domyslna_ikona absent.
KontekstAplikacji utworz_kontekst(const OsadzoneStrony& strony);

// The body of the context thread, whose closure owns the pages value.
KontekstAplikacji watek_kontekstu(const OsadzoneStrony& strony);

}  // namespace quorvanta
