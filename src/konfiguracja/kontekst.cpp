/*
 * Builds the launcher's application context from compiled-in constants: configuration texts,
 * deep-link plug-in settings, a copy of the embedded pages, the default icon, package information
 * and permission catalogues. The context then answers the shell's queries by reading those fields.
 * Command checks look up two access tables, where a denial outranks a grant. Icon failures only
 * leave the icon absent. An unparsable program version ends the process.
 */
#include "konfiguracja/kontekst.h"

#include <algorithm>
#include <string>
#include <utility>

#include "konfiguracja/ikona.h"
#include "konfiguracja/stale.h"
#include "platform/fail_fast.h"

namespace quorvanta {

namespace {

constexpr std::string_view AUTORZY = "Quorvanta";
constexpr std::string_view KATALOG_STRON = "../dist";
constexpr std::string_view IKONY[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"};

bool zawiera(const std::vector<std::string>& lista, std::string_view wartosc) {
  return std::find(lista.begin(), lista.end(), wartosc) != lista.end();
}

// A grant covers the caller only when both hold: the caller's window label appears among its
// windows or its web views, and the caller's origin appears among its origins.
bool obejmuje(const DostepPolecenia& dostep, const shell::CommandCaller& wywolujacy) {
  return (zawiera(dostep.okna, wywolujacy.window_label) || zawiera(dostep.widoki, wywolujacy.window_label)) &&
         zawiera(dostep.pochodzenia, wywolujacy.origin);
}

// The command name is looked up directly. The caller is covered when any entry listed under that
// name covers it.
bool wymienia(const TablicaDostepu& tablica, std::string_view polecenie, const shell::CommandCaller& wywolujacy) {
  auto wpis = tablica.find(polecenie);
  return wpis != tablica.end() && std::any_of(wpis->second.begin(), wpis->second.end(),
                                              [&](const DostepPolecenia& d) { return obejmuje(d, wywolujacy); });
}

}  // namespace

std::string_view KontekstAplikacji::identifier() const { return konfiguracja.identyfikator; }

std::string_view KontekstAplikacji::product_name() const { return konfiguracja.nazwa_produktu; }

// Null tells the shell that the plug-in has no settings of its own. Only "deep-link" is filled in
// by utworz_kontekst.
const nlohmann::json* KontekstAplikacji::plugin_config(std::string_view plugin) const {
  auto wpis = konfiguracja.wtyczki.find(std::string(plugin));
  return wpis == konfiguracja.wtyczki.end() ? nullptr : &wpis->second;
}

std::optional<std::vector<std::uint8_t>> KontekstAplikacji::asset(std::string_view key) const {
  // A context that has no pages answers every key with none.
  if (!osadzone_strony) return std::nullopt;
  return osadzone_strony->znajdz(key);
}

const std::optional<shell::Image>& KontekstAplikacji::default_window_icon() const { return domyslna_ikona; }

// The ICO data is parsed anew at each call; nothing is cached.
std::vector<shell::ThemeIcon> KontekstAplikacji::theme_icons() const { return obrazy_ikony_od_32(ikona_programu()); }

bool KontekstAplikacji::command_allowed(std::string_view command, const shell::CommandCaller& caller) const {
  // Denials are checked first and win. For example, a command granted and also denied for window
  // "main" at the same origin is refused there. A command that appears in neither table is
  // refused.
  return !wymienia(zabronione_polecenia, command, caller) && wymienia(dozwolone_polecenia, command, caller);
}

KontekstAplikacji utworz_kontekst(const OsadzoneStrony& strony) {
  KontekstAplikacji kontekst;
  Konfiguracja& k = kontekst.konfiguracja;

  // 1. The configuration's texts, the pages folder and the icons.
  k.nazwa_produktu = std::string(NAZWA_PRODUKTU);
  // The program file takes its name from the product name as well.
  k.nazwa_pliku_programu = std::string(NAZWA_PRODUKTU);
  k.wersja_programu = std::string(WERSJA_PROGRAMU);
  k.identyfikator = std::string(IDENTYFIKATOR);
  k.katalog_stron = std::filesystem::path(KATALOG_STRON);
  k.ikony.assign(std::begin(IKONY), std::end(IKONY));

  // 2. Packaging defaults for other operating systems.
  k.pakowanie = UstawieniaPakowania{"1", "10.13", "15.0", {660, 400}, {180, 170}, {480, 170}, 24};

  // 3. The deep-link plug-in's settings, from the inside out.
  nlohmann::json schematy = nlohmann::json::array({std::string(SCHEMAT_LINKOW)});
  nlohmann::json pulpit = nlohmann::json::object();
  pulpit["schemes"] = std::move(schematy);
  nlohmann::json wpis = nlohmann::json::object();
  wpis["desktop"] = std::move(pulpit);
  // The resulting value is {"desktop": {"schemes": [SCHEMAT_LINKOW]}}. insert_or_assign replaces
  // any earlier entry under "deep-link".
  k.wtyczki.insert_or_assign("deep-link", std::move(wpis));

  // 4. The pages, boxed.
  kontekst.osadzone_strony = std::make_unique<OsadzoneStrony>(strony);

  // 5. The default window icon; a failure only leaves it absent.
  if (auto warstwa = utworz_warstwe_ikon(ikona_programu())) kontekst.domyslna_ikona = wczytaj_domyslna_ikone(*warstwa);

  // 6. Package information.
  const std::string tekst_wersji(WERSJA_PROGRAMU);
  auto wersja = platform::parse_version(tekst_wersji);
  // The version is compiled in, so a text that does not parse is treated as a broken build and the
  // process ends here.
  if (!wersja) platform::fail_fast("wersja programu: " + platform::version_error_text(wersja.error()));
  kontekst.informacje_pakietu = InformacjePakietu{std::string(NAZWA_PRODUKTU), std::move(*wersja), AUTORZY,
                                                  NAZWA_PRODUKTU, SCHEMAT_LINKOW};

  // 7. The permission catalogues.
  kontekst.katalogi_uprawnien = utworz_katalogi_uprawnien();

  // 8. The access tables and scopes start empty; ikona_aplikacji and skrypty_wtyczek stay absent.
  return kontekst;
}

// Only forwards to utworz_kontekst, so building on a thread and building directly give the same
// context.
KontekstAplikacji watek_kontekstu(const OsadzoneStrony& strony) { return utworz_kontekst(strony); }

}  // namespace quorvanta
