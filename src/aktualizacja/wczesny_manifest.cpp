#include "aktualizacja/wczesny_manifest.h"

#include <mutex>
#include <new>
#include <system_error>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/thread.h"

namespace quorvanta {

namespace {

// curl and OpenSSL need little; the default 8 MiB of a thread would only be reserved address space.
constexpr std::size_t STOS_WATKU_MANIFESTU = 1u << 20;

std::mutex straz;
std::optional<platform::JoinableThread<WczesnyManifest>> oczekujace;

WczesnyManifest zapytaj() {
  WczesnyManifest wynik{platform::HttpClient::build(std::string(AGENT_UZYTKOWNIKA)), std::nullopt};
  if (!wynik.klient) return wynik;
  try {
    wynik.manifest.emplace(pobierz_manifest(*wynik.klient));
  } catch (const std::bad_alloc&) {
    // What was built is gone by now; the short text fits where it goes.
    wynik.manifest.emplace(platform::unexpected(platform::HttpError{
        platform::HttpErrorKind::Decode,
        platform::io_error_text(std::make_error_code(std::errc::not_enough_memory))}));
  }
  return wynik;
}

}  // namespace

void wyslij_wczesne_zapytanie() {
  std::lock_guard lock(straz);
  if (oczekujace) return;
  auto watek = platform::spawn_thread<WczesnyManifest>(STOS_WATKU_MANIFESTU, "manifest", zapytaj);
  if (watek) oczekujace.emplace(std::move(*watek));
}

std::optional<WczesnyManifest> odbierz_wczesne_zapytanie() {
  std::optional<platform::JoinableThread<WczesnyManifest>> watek;
  {
    std::lock_guard lock(straz);
    watek.swap(oczekujace);
  }
  if (!watek) return std::nullopt;
  return watek->join();
}

}  // namespace quorvanta
