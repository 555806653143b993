#include "main/nawigacja.h"

#include <optional>
#include <string>
#include <string_view>

#include "konfiguracja/stale.h"
#include "shell/plugins/plugins.h"

namespace quorvanta {

namespace {

// The maker's domain itself or any sub-domain of it; "evilquorvanta.pl" is neither.
bool w_domenie_wydawcy(const std::optional<std::string>& host) {
  if (!host) return false;
  if (*host == DOMENA_WYDAWCY) return true;
  return host->size() > DOMENA_WYDAWCY.size() && host->ends_with(DOMENA_WYDAWCY) &&
         (*host)[host->size() - DOMENA_WYDAWCY.size() - 1] == '.';
}

// The shell's asset host or the local machine; the port does not matter.
bool lokalny(const std::optional<std::string>& host) {
  return host && (*host == HOST_ZASOBOW || *host == "localhost");
}

bool dozwolony(const platform::Url& adres) {
  const std::string_view schemat = adres.scheme();
  if (schemat == "data" || schemat == "blob" || schemat == "about") return true;
  if (schemat == "https") return w_domenie_wydawcy(platform::url_host(adres));
  if (schemat == "http" || schemat == SCHEMAT_ZASOBOW) return lokalny(platform::url_host(adres));
  return false;
}

}  // namespace

bool na_nawigacje(const shell::AppHandle& app, const platform::Url& adres) {
  if (dozwolony(adres)) return true;
  otworz_na_zewnatrz(app, adres);
  return false;
}

shell::NewWindowResponse na_nowe_okno(const shell::AppHandle& app, const platform::Url& adres,
                                      const shell::NewWindowFeatures&) {
  // No domain test here: even a page of the maker's own domain opens outside.
  otworz_na_zewnatrz(app, adres);
  return shell::NewWindowResponse::Deny;
}

void otworz_na_zewnatrz(const shell::AppHandle& app, const platform::Url& adres) {
  const std::string_view schemat = adres.scheme();
  if (schemat != "http" && schemat != "https" && schemat != "mailto") return;
  (void)app.get_state<shell::Opener>().open_externally(adres.href());
}

}  // namespace quorvanta
