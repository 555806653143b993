#pragma once
// SHA-256 and Ed25519 verification through OpenSSL 3.
#include <array>
#include <cstdint>
#include <span>

namespace platform {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data);

// SHA-256 of bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void update(std::span<const std::uint8_t> piece);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

// Pure Ed25519 (RFC 8032): S must be canonical, the key must decode as a point; small-order keys
// and R are not refused; the equation is checked without the cofactor.
bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace platform
