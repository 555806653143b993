#include "main/nawigacja.h"

#include <optional>
#include <string>
#include <string_view>

#include "konfiguracja/stale.h"
#include "shell/assets.h"
#include "shell/plugins/plugins.h"

namespace quorvanta {

namespace {

// The shell's asset host or the local machine; the port does not matter.
bool lokalny(const std::optional<std::string>& host) {
  return host && (*host == shell::kAssetHost || *host == "localhost");
}

bool dozwolony(const platform::Url& adres) {
  const std::string_view schemat = adres.scheme();
  if (schemat == "data" || schemat == "blob" || schemat == "about") return true;
  if (schemat == "https") {
    auto host = platform::url_host(adres);
    return host && w_domenie_wydawcy(*host);
  }
  if (schemat == "http" || schemat == shell::kAssetScheme) return lokalny(platform::url_host(adres));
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
