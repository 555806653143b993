#include "aktualizacja/wczesny_manifest.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/thread.h"

namespace quorvanta {

namespace {

// curl and OpenSSL need little; the default 8 MiB of a thread would only be reserved address space.
constexpr std::size_t STOS_WATKU_MANIFESTU = 1u << 20;

std::mutex straz;
std::optional<platform::JoinableThread<WczesnyManifest>> oczekujace;

WczesnyManifest zapytaj() {
  WczesnyManifest wynik{platform::HttpClient::build(std::string(AGENT_UZYTKOWNIKA)), std::nullopt};
  if (wynik.klient) wynik.manifest.emplace(pobierz_manifest(*wynik.klient));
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
