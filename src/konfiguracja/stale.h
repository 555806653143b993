#pragma once
// Compiled-in values that more than one part of the launcher uses.
#include <cstddef>
#include <string_view>

namespace quorvanta {

inline constexpr std::string_view NAZWA_PRODUKTU = "Quorvanta Launcher";
inline constexpr std::string_view WERSJA_PROGRAMU = "1.0.3";
inline constexpr std::string_view IDENTYFIKATOR = "com.quorvanta.launcher";
inline constexpr std::string_view SCHEMAT_LINKOW = "quorvanta-launcher";

inline constexpr std::string_view DOMENA_WYDAWCY = "quorvanta.pl";
inline constexpr std::string_view TEKST_ADRESU_LAUNCHERA = "https://launcher.quorvanta.pl/";
inline constexpr std::string_view DOMYSLNY_ADRES_MANIFESTU = "https://launcher.quorvanta.pl/pobierz/aktualizacja.json";

// The maker's domain itself or any sub-domain of it; "evilquorvanta.pl" is neither.
inline constexpr bool w_domenie_wydawcy(std::string_view host) {
  if (host == DOMENA_WYDAWCY) return true;
  return host.size() > DOMENA_WYDAWCY.size() && host.ends_with(DOMENA_WYDAWCY) &&
         host[host.size() - DOMENA_WYDAWCY.size() - 1] == '.';
}

// The build's platform: picks the manifest record and is announced to the launcher site.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view KLUCZ_PLATFORMY = "windows-x86_64";
inline constexpr std::string_view NAZWA_PLATFORMY = "windows";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view KLUCZ_PLATFORMY = "linux-x86_64";
inline constexpr std::string_view NAZWA_PLATFORMY = "linux";
#else
#error "no platform key for this target"
#endif

inline constexpr std::size_t STOS_WATKU_KONTEKSTU = 8 * 1024 * 1024;

}  // namespace quorvanta
