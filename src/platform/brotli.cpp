// RFC 7932 decoding with libbrotlidec's streaming interface.
#include "platform/brotli.h"

#include <brotli/decode.h>

#include <memory>

namespace platform {

namespace {
// Lets the unique_ptr destroy the decoder on every return path.
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stored) {
  // Refused before a decoder is made; this also keeps the doubling from starting at zero.
  if (stored.empty()) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.resize(stored.size());  // first capacity: the stored size
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t produced = 0;
  for (;;) {
    // Both are recomputed from produced each turn, because the resize below may move the buffer.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder advances next_out past what it wrote, so the distance from the start is the
    // total so far.
    produced = static_cast<std::size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // For example, 1000 stored bytes give room for 1000, then 2000, then 4000, until the
        // output fits.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input consumed: the stream is cut short
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace platform
