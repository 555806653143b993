#pragma once
// Brotli (RFC 7932) decoding of the stored form of embedded files.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// Decodes a whole stream into a new buffer whose first capacity is the stored size; a stream
// that does not decode completely gives nothing.
std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stored);

}  // namespace platform
