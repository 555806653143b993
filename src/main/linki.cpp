#include "main/linki.h"

#include <optional>
#include <string>

#include "konfiguracja/stale.h"
#include "main/glowne_okno.h"
#include "main/przekazanie.h"
#include "platform/json.h"

namespace quorvanta {

namespace {

constexpr std::string_view HOST_LOGOWANIA = "zaloguj";
constexpr std::string_view KLUCZ_KODU = "kod";
constexpr std::size_t DLUGOSC_KODU = 64;

// The payload read as it arrives: one array of strings, each an absolute URL, and nothing after
// it. The first thing wrong drops the whole list.
std::optional<std::vector<platform::Url>> odczytaj_liste(std::string_view tekst) {
  platform::JsonReader czytnik(tekst);
  std::vector<platform::Url> adresy;
  auto lista = czytnik.read_array([&]() -> platform::Expected<void> {
    auto element = czytnik.read_string();
    if (!element) return platform::unexpected(element.error());
    auto adres = platform::parse_url(*element);
    if (!adres) return platform::fail("not an absolute URL");
    adresy.push_back(std::move(*adres));
    return {};
  });
  if (!lista || !czytnik.finish()) return std::nullopt;
  return adresy;
}

// The decoded value of the first "kod" pair of the query; later pairs are never looked at.
std::optional<std::string> wartosc_kodu(std::string_view zapytanie) {
  while (true) {
    const auto amp = zapytanie.find('&');
    const std::string_view kawalek = zapytanie.substr(0, amp);
    if (!kawalek.empty()) {
      const auto rowna = kawalek.find('=');
      const std::string_view klucz = kawalek.substr(0, rowna);
      const std::string_view wartosc = rowna == std::string_view::npos ? std::string_view() : kawalek.substr(rowna + 1);
      if (platform::decode_form_component(klucz) == KLUCZ_KODU) return platform::decode_form_component(wartosc);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    zapytanie.remove_prefix(amp + 1);
  }
}

std::optional<std::string> kod_z_linku(const platform::Url& adres) {
  if (adres.scheme() != SCHEMAT_LINKOW) return std::nullopt;
  // This scheme's host keeps its letter case, so "ZALOGUJ" is another host.
  auto host = platform::url_host(adres);
  if (!host || *host != HOST_LOGOWANIA) return std::nullopt;
  auto zapytanie = platform::url_query(adres);
  if (!zapytanie) return std::nullopt;
  return wartosc_kodu(*zapytanie);
}

}  // namespace

bool poprawny_kod(std::string_view kod) {
  if (kod.size() != DLUGOSC_KODU) return false;
  for (char z : kod)
    if (!((z >= '0' && z <= '9') || (z >= 'a' && z <= 'f'))) return false;
  return true;
}

void na_nowy_adres(const shell::AppHandle& app, const shell::Event& zdarzenie) {
  auto adresy = odczytaj_liste(zdarzenie.payload);
  if (!adresy) return;
  obsluz_adresy(app, std::move(*adresy));
}

void obsluz_adresy(const shell::AppHandle& app, std::vector<platform::Url> adresy) {
  auto& stan = app.get_state<Przekazanie>();
  for (const auto& adres : adresy) {
    auto kod = kod_z_linku(adres);
    if (kod && poprawny_kod(*kod)) stan.zastap_kod(std::move(*kod));
  }
  przekaz_kod(app);
  pokaz_okno(app);
}

}  // namespace quorvanta
