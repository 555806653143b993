// RFC 4648, section 4: the standard alphabet with its pad character, and no leniency.
#include "platform/base64.h"

#include <array>

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet byte to its index and every other byte to -1, '=' and white space included,
// so one lookup both decodes and rejects.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kValues = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Only whole groups of four pass, so "TQ" gives nothing. An empty text passes and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Only trailing '=' count as padding, at most two. The size check guarantees four characters
  // here, so text[size - 2] exists. An '=' further back stays among the data characters and is
  // refused.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  // Six bits go in per character, and a byte comes out once eight are held. Example "TQ==": T=19
  // and Q=16 give 19*64+16 = 1232 in 12 bits, so the byte is 1232>>4 = 77 with leftover 1232&15 =
  // 0, and the text is accepted. "TR==" leaves 1 and is refused.
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a '=' that is not part of the final padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // One pad leaves 2 unused bits, two pads leave 4: they must be zero for a canonical encoding.
  if (bits != 0) return std::nullopt;
  return out;
}

std::string encode_base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Each group of three bytes forms a 24-bit number, which is read out as four 6-bit indices from
  // the top.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A remainder of one byte gives two characters and "==". For byte 77, n>>18 = 19 and (n>>12)&63
  // = 16, which gives "TQ==". The unused low bits are zero, as decode_base64 requires.
  if (size - i == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace platform
