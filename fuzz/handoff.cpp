// The single-instance hand-off as any peer may send it: what decodes encodes back to the same
// bytes, and no part of it cut short decodes (the first copy takes a text as whole once it does).
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/plugins/plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto handoff = shell::decode_handoff(text)) {
    if (shell::encode_handoff(*handoff) != text) __builtin_trap();
    const std::size_t step = text.size() / 256 + 1;
    for (std::size_t cut = 0; cut < text.size(); cut += step)
      if (shell::decode_handoff(text.substr(0, cut))) __builtin_trap();
    if (shell::decode_handoff(text.substr(0, text.size() - 1))) __builtin_trap();
  }
  return 0;
}
