#pragma once
// The download address of a release record and the rule it is held to.
#include <cstdint>
#include <string_view>

#include "platform/expected.h"
#include "platform/url/url.h"

namespace quorvanta {

// The largest accepted size of the new program file (200 MiB); the smallest is 1.
inline constexpr std::uint64_t MAKS_ROZMIAR = 209715200;

using WynikAdresu = platform::Expected<platform::Url, platform::UrlError>;

// An absolute url as parsed; otherwise url resolved against adres_manifestu() (read again).
WynikAdresu adres_pobierania(WynikAdresu sparsowany, std::string_view url);

// The URL, or the parse error's display text.
platform::Expected<platform::Url> blad_adresu_jako_tekst(WynikAdresu wynik);

// "http" on "localhost" or "127.0.0.1" only; "https" on DOMENA_WYDAWCY or any of its subdomains.
bool dozwolony_adres(const platform::Url& adres);

}  // namespace quorvanta
