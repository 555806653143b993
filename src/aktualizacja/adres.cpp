/*
 * Turns a release record's url into the address to download from, then decides whether that
 * address may be used.
 */
#include "aktualizacja/adres.h"

#include "aktualizacja/manifest.h"
#include "konfiguracja/stale.h"

namespace quorvanta {

WynikAdresu adres_pobierania(WynikAdresu sparsowany, std::string_view url) {
  // Any parse failure, not only a relative url, falls through to the join against the manifest
  // address.
  if (sparsowany) return sparsowany;
  auto baza = platform::parse_url(adres_manifestu());
  if (!baza) return baza;
  return platform::join_url(*baza, url);
}

platform::Expected<platform::Url> blad_adresu_jako_tekst(WynikAdresu wynik) {
  if (!wynik) return platform::fail(platform::url_error_text(wynik.error()));
  return std::move(*wynik);
}

bool dozwolony_adres(const platform::Url& adres) {
  auto host = adres.host();
  if (!host) return false;
  if (adres.scheme() == "http") return *host == "localhost" || *host == "127.0.0.1";
  if (adres.scheme() == "https") return w_domenie_wydawcy(*host);
  return false;
}

}  // namespace quorvanta
