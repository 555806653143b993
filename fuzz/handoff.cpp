// The single-instance hand-off text as a second copy may send it.
#include <cstdint>
#include <string_view>

#include "shell/plugins/plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto split = shell::split_handoff(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)split;
  return 0;
}
