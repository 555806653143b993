// The single-instance hand-off as any peer may send it: what decodes encodes back to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/plugins/plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto handoff = shell::decode_handoff(text)) {
    if (shell::encode_handoff(*handoff) != text) __builtin_trap();
  }
  return 0;
}
