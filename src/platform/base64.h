#pragma once
// Base64 with the standard alphabet (RFC 4648, section 4), strict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Pad characters required; no character outside the alphabet (white space included); the last
// character's leftover bits must be zero. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(const std::uint8_t* data, std::size_t size);

}  // namespace platform
