/*
 * Test-side helpers produce the signatures the tests check: the Ed25519 private key is read once
 * from a PEM fixture through OpenSSL, the text from tekst_podpisany is signed and Base64-encoded
 * into the record's podpis. podpisane_wydanie fills version, URL, hex SHA-256 and size from a
 * file's content before signing, and manifest_json wraps one record under a platform key as
 * compact JSON. Any OpenSSL or file failure throws std::runtime_error instead of returning a
 * partial signature.
 */
#include "podpisywanie.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "aktualizacja/podpis.h"
#include "platform/base64.h"
#include "platform/crypto.h"

namespace quorvanta::testy {

namespace {

// These deleters let unique_ptr free the key, the context and the file on every path, including
// the throws.
struct KluczDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct KontekstDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PlikDeleter {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unique_ptr<EVP_PKEY, KluczDeleter> klucz_testowy() {
  std::unique_ptr<std::FILE, PlikDeleter> plik(std::fopen(QV_SOURCE_DIR "/tests/fixtures/klucz-testowy.pem", "rb"));
  if (!plik) throw std::runtime_error("no test key");
  std::unique_ptr<EVP_PKEY, KluczDeleter> klucz(PEM_read_PrivateKey(plik.get(), nullptr, nullptr, nullptr));
  if (!klucz) throw std::runtime_error("test key does not read");
  return klucz;
}

}  // namespace

std::vector<std::uint8_t> podpis_ed25519(std::string_view wiadomosc) {
  // Loaded once on first use; if loading throws, the static stays uninitialized and the next call
  // tries again.
  static auto klucz = klucz_testowy();
  std::unique_ptr<EVP_MD_CTX, KontekstDeleter> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> podpis(64);
  std::size_t dlugosc = podpis.size();
  // With a null digest and one-shot EVP_DigestSign, OpenSSL signs the raw message, as Ed25519
  // requires; a signature length other than 64 is treated as failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, klucz.get()) != 1 ||
      EVP_DigestSign(ctx.get(), podpis.data(), &dlugosc, reinterpret_cast<const unsigned char*>(wiadomosc.data()),
                     wiadomosc.size()) != 1 ||
      dlugosc != 64)
    throw std::runtime_error("signing failed");
  return podpis;
}

std::string base64(const std::vector<std::uint8_t>& bajty) { return platform::encode_base64(bajty.data(), bajty.size()); }

std::string sha256_hex(std::string_view dane) {
  auto skrot = platform::sha256_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dane.data()), dane.size()));
  // Lowercase hex, high nibble first: byte 0x3a becomes "3a", so a 32-byte digest gives 64
  // characters.
  static constexpr char cyfry[] = "0123456789abcdef";
  std::string tekst;
  for (auto b : skrot) {
    tekst += cyfry[b >> 4];
    tekst += cyfry[b & 0xF];
  }
  return tekst;
}

void podpisz(Wydanie& wydanie) { wydanie.podpis = base64(podpis_ed25519(tekst_podpisany(wydanie))); }

Wydanie podpisane_wydanie(std::string wersja, std::string url, std::string_view plik) {
  Wydanie w;
  w.wersja = std::move(wersja);
  w.url = std::move(url);
  w.sha256 = sha256_hex(plik);
  w.rozmiar = plik.size();
  podpisz(w);
  return w;
}

// The result is an object with one key, the platform, whose value holds the record's five fields;
// dump() writes it without spaces.
std::string manifest_json(const Wydanie& w, std::string_view platforma) {
  nlohmann::json rekord = {{"wersja", w.wersja}, {"url", w.url}, {"sha256", w.sha256}, {"rozmiar", w.rozmiar},
                           {"podpis", w.podpis}};
  nlohmann::json m = nlohmann::json::object();
  m[std::string(platforma)] = rekord;
  return m.dump();
}

}  // namespace quorvanta::testy
