// SHA-256 and pure Ed25519 verification through OpenSSL's EVP interface.
//
// OpenSSL 3.0's Ed25519 verification makes exactly the checks the manifest signature needs:
// S must be below the group order L; the key must decode as a point, where y is taken modulo p
// and x = 0 with the sign bit set is accepted; R is not decoded but compared as bytes with the
// encoding of [S]B - [k]A; no small-order refusal and no cofactor. The unit tests pin this down.
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/fail_fast.h"

namespace platform {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A failed verification leaves entries in the thread's OpenSSL error queue; a later TLS call on
// the same thread would read them as its own, so they are dropped here.
bool refuse() {
  ERR_clear_error();
  return false;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    fail_fast("SHA-256 is not available from OpenSSL");
  return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    fail_fast("SHA-256 is not available from OpenSSL");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> piece) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()) != 1)
    fail_fast("SHA-256 is not available from OpenSSL");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &size) != 1 || size != digest.size())
    fail_fast("SHA-256 is not available from OpenSSL");
  return digest;
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return refuse();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return refuse();
  // Pure Ed25519: no digest of its own, the message goes to the signature scheme whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return refuse();
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
    return refuse();
  return true;
}

}  // namespace platform
