/*
 * Tests SHA-256 against known digests and Ed25519 verification against vectors read from a data
 * file, each checked both intact and with single bit flips. A small modular-arithmetic helper
 * built on OpenSSL big numbers crafts edge-case keys and signatures from hand-made point
 * encodings. These pin down which decoding and equation rules verification keeps: a key y beyond
 * the modulus is reduced, R is compared as bytes, S must be below L, and the check is
 * cofactorless. Keys and R values of small order are accepted.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Reads two hex digits at a time; an odd trailing digit is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A size mismatch is reported, but the array is still returned, truncated or zero-padded.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& b) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Views the message text's bytes directly, so test messages can be written as string literals.
bool verify(const Key& key, std::string_view message, const Signature& sig) {
  return platform::verify_ed25519(key, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, sig);
}

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : cases) {
    const auto d = platform::sha256_digest({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(to_hex(d), digest);
  }
}

struct Vector {
  std::string name;
  Key public_key;
  Bytes message;
  Signature signature;
};

// The file holds blocks opened by "TEST name" and made of "FIELD: value" lines. A blank line, a
// comment line, a new block or the end of the file closes the current block. A field missing from
// a block reads as empty and is caught by the size check in fixed.
std::vector<Vector> read_rfc8032_vectors() {
  std::ifstream in(QV_TEST_DATA_DIR "/data/rfc8032-vectors.txt");
  EXPECT_TRUE(in.good());
  std::vector<Vector> out;
  std::map<std::string, std::string> fields;
  std::string name, line;
  auto flush = [&] {
    if (name.empty()) return;
    out.push_back({name, fixed<32>(from_hex(fields["PUBLIC KEY"])), from_hex(fields["MESSAGE"]),
                   fixed<64>(from_hex(fields["SIGNATURE"]))});
    name.clear();
    fields.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      flush();
    } else if (line.rfind("TEST ", 0) == 0) {
      flush();
      name = line.substr(5);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      const auto start = line.find_first_not_of(' ', colon + 1);
      // A field with nothing after its colon gets an empty value, as the message field of an
      // empty-message vector does.
      fields[line.substr(0, colon)] = start == std::string::npos ? "" : line.substr(start);
    }
  }
  flush();
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  const auto vectors = read_rfc8032_vectors();
  // The count guards against a parse that silently drops blocks.
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(platform::verify_ed25519(v.public_key, v.message, v.signature));

    // Bits 0 and 255 fall in R (bytes 0 to 31), and bits 256 and 511 fall in S (bytes 32 to 63),
    // at each end of each half.
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {  // R and S, low and high
      auto sig = v.signature;
      sig[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(platform::verify_ed25519(v.public_key, v.message, sig)) << "signature bit " << bit;
    }
    auto key = v.public_key;
    key[0] ^= 1;
    EXPECT_FALSE(platform::verify_ed25519(key, v.message, v.signature));
    if (!v.message.empty()) {
      auto message = v.message;
      // Flips the top bit of the last message byte; an empty message has no byte to flip and only
      // gets the appended byte below.
      message.back() ^= 0x80;
      EXPECT_FALSE(platform::verify_ed25519(v.public_key, message, v.signature));
    }
    auto longer = v.message;
    longer.push_back(0);
    EXPECT_FALSE(platform::verify_ed25519(v.public_key, longer, v.signature));
  }
}

// Curve arithmetic for building edge-case keys and signatures, with OpenSSL's big numbers.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

class Curve {
 public:
  // p_ is the modulus for all point arithmetic below, and l_ is the modulus to which challenges
  // and S are compared.
  Curve() {
    BIGNUM* raw = nullptr;
    BN_dec2bn(&raw, "57896044618658097711785492504343953926634992332820282019728792003956564819949");
    p_.reset(raw);
    raw = nullptr;
    BN_dec2bn(&raw, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
    l_.reset(raw);
    // d = -121665 / 121666 mod p
    Bn num = word(121665), den = word(121666);
    // num becomes p - 121665, which is -121665 modulo p.
    BN_sub(num.get(), p_.get(), num.get());
    d_ = mul(num.get(), inverse(den.get()).get());
  }

  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* l() const { return l_.get(); }

  // Whether (y^2 - 1) / (d y^2 + 1) is a square modulo p, by Euler's criterion.
  bool has_x(const BIGNUM* y) const {
    Bn y2 = mul(y, y), one = word(1);
    Bn u = Bn(BN_new()), v = mul(d_.get(), y2.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p_.get(), ctx_.get());
    BN_mod_add(v.get(), v.get(), one.get(), p_.get(), ctx_.get());
    Bn ratio = mul(u.get(), inverse(v.get()).get());
    // A zero ratio means x = 0, which is a valid root.
    if (BN_is_zero(ratio.get())) return true;
    Bn e(BN_dup(p_.get())), r(BN_new());
    // e = (p - 1) / 2; the ratio is a nonzero square exactly when ratio^e is 1.
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(r.get(), ratio.get(), e.get(), p_.get(), ctx_.get());
    return BN_is_one(r.get());
  }

  // k = SHA-512(R || A || M) mod L.
  bool challenge_is_odd(const Key& r, const Key& a, std::string_view m) const {
    std::string input(r.begin(), r.end());
    input.append(a.begin(), a.end());
    input.append(m);
    unsigned char h[64];
    EVP_Digest(input.data(), input.size(), h, nullptr, EVP_sha512(), nullptr);
    // The 64-byte hash is read as a little-endian number, then reduced modulo L.
    Bn k(BN_lebin2bn(h, 64, nullptr));
    BN_nnmod(k.get(), k.get(), l_.get(), ctx_.get());
    return BN_is_odd(k.get());
  }

  // Little-endian, zero-padded to 32 bytes, the layout used for both point encodings and S.
  static Key encode(const BIGNUM* n) {
    Key out{};
    BN_bn2lebinpad(n, out.data(), static_cast<int>(out.size()));
    return out;
  }

  static Bn word(BN_ULONG w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
  }

 private:
  Bn mul(const BIGNUM* a, const BIGNUM* b) const {
    Bn r(BN_new());
    BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  Bn inverse(const BIGNUM* a) const { return Bn(BN_mod_inverse(nullptr, a, p_.get(), ctx_.get())); }

  // ctx_ is declared before p_, l_ and d_, so it is constructed before the constructor body uses
  // it through mul and inverse.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_{BN_CTX_new()};
  Bn p_, l_, d_;
};

// Every byte starts as fill; the listed positions are then overwritten.
Key point_bytes(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set, std::uint8_t fill = 0) {
  Key k;
  k.fill(fill);
  for (auto [i, b] : set) k[i] = b;
  return k;
}

// A signature is R followed by S, 32 bytes each.
Signature signature(const Key& r, const Key& s) {
  Signature sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// Encodings: the identity (0, 1); the same point with y = p + 1 and with the sign bit of x = 0
// set; T = (0, -1), the point of order 2.
const Key kIdentity = point_bytes({{0, 0x01}});
const Key kIdentityYPlusP = point_bytes({{0, 0xEE}, {31, 0x7F}}, 0xFF);
const Key kIdentitySignSet = point_bytes({{0, 0x01}, {31, 0x80}});
const Key kOrderTwo = point_bytes({{0, 0xEC}, {31, 0x7F}}, 0xFF);
const Key kZero{};

// With the identity as key, [k]A vanishes, so R' = [S]B: (R = identity, S = 0) holds for every
// message. Each row changes one thing against that.
TEST(Ed25519, DecodingAndEquationRules) {
  struct Case {
    const char* what;
    Key key, r, s;
    bool valid;
  };
  Curve curve;
  const Case cases[] = {
      {"small-order key, small-order R accepted", kIdentity, kIdentity, kZero, true},
      {"key y >= p taken modulo p", kIdentityYPlusP, kIdentity, kZero, true},
      {"key x = 0 with sign bit set accepted", kIdentitySignSet, kIdentity, kZero, true},
      {"S = L refused though the equation holds modulo L", kIdentity, kIdentity, Curve::encode(curve.l()), false},
      {"cofactorless: R = T differs from R' by a small-order point", kIdentity, kOrderTwo, kZero, false},
      {"R compared as bytes: a non-canonical identity is refused", kIdentity, kIdentityYPlusP, kZero, false},
      {"R compared as bytes: sign bit set on the identity is refused", kIdentity, kIdentitySignSet, kZero, false},
  };
  for (const auto& c : cases) {
    // With the identity key, the outcome must not depend on the message, so each row must hold for
    // all three messages.
    for (std::string_view message : {"", "quorvanta", "another message"})
      EXPECT_EQ(verify(c.key, message, signature(c.r, c.s)), c.valid) << c.what << " / \"" << message << '"';
  }
}

TEST(Ed25519, SPlusLIsRefused) {
  const auto v = read_rfc8032_vectors().at(0);
  Curve curve;
  // S is read little-endian from the second half of the signature; adding L keeps the equation
  // true modulo L but breaks the S < L rule.
  Bn s(BN_lebin2bn(v.signature.data() + 32, 32, nullptr));
  BN_add(s.get(), s.get(), curve.l());
  Signature sig = v.signature;
  const Key s_plus_l = Curve::encode(s.get());
  std::copy(s_plus_l.begin(), s_plus_l.end(), sig.begin() + 32);
  // The untouched signature is checked first, so the refusal below can only come from the changed
  // S.
  EXPECT_TRUE(platform::verify_ed25519(v.public_key, v.message, v.signature));
  EXPECT_FALSE(platform::verify_ed25519(v.public_key, v.message, sig));
}

// Key T of order 2: [k]T is the identity for even k and T (= -T) for odd k, so with S = 0 the
// signature holds with R = identity or R = T depending on the message.
TEST(Ed25519, SmallOrderKeyAndRAreNotRefused) {
  Curve curve;
  int odd = 0, even = 0;
  // Messages are tried until at least three give an odd challenge and three give an even one, so
  // both branches are exercised.
  for (int i = 0; odd < 3 || even < 3; ++i) {
    const std::string message = "message " + std::to_string(i);
    const bool k_odd_with_t = curve.challenge_is_odd(kOrderTwo, kOrderTwo, message);
    const bool k_odd_with_identity = curve.challenge_is_odd(kIdentity, kOrderTwo, message);
    // With R = T the signature holds exactly when the challenge is odd; with R = identity it holds
    // exactly when the challenge is even. Each challenge is computed with its own R because R is
    // part of the hash.
    EXPECT_EQ(verify(kOrderTwo, message, signature(kOrderTwo, kZero)), k_odd_with_t) << message;
    EXPECT_EQ(verify(kOrderTwo, message, signature(kIdentity, kZero)), !k_odd_with_identity) << message;
    (k_odd_with_t ? odd : even)++;
  }
}

TEST(Ed25519, KeyThatIsNoPointIsRefused) {
  Curve curve;
  // Steps y upward from 2 to the first value that has no matching x, which is then used as a key.
  Bn y = Curve::word(2);
  while (curve.has_x(y.get())) BN_add_word(y.get(), 1);
  const Key key = Curve::encode(y.get());
  // A control: y = 1, the identity, must be found to have an x.
  ASSERT_TRUE(curve.has_x(Curve::word(1).get()));
  for (const Key& r : {kIdentity, kOrderTwo})
    for (std::string_view message : {"", "quorvanta"}) EXPECT_FALSE(verify(key, message, signature(r, kZero)));

  // The same y with p added is no point either.
  Bn y_plus_p(BN_dup(y.get()));
  BN_add(y_plus_p.get(), y_plus_p.get(), curve.p());
  // y + p must still fit in 255 bits, so the sign bit stays clear and the encoding is a y at or
  // above the modulus, not a different x.
  ASSERT_LE(BN_num_bits(y_plus_p.get()), 255);
  EXPECT_FALSE(verify(Curve::encode(y_plus_p.get()), "", signature(kIdentity, kZero)));
}

}  // namespace
