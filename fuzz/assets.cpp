// The asset request path resolution: with "/index.html" present, every request is answered, and
// by one of the files that exist.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/assets.h"
#include "shell/testing/fake_backend.h"

namespace {

shell::testing::FakeContext kontekst() {
  shell::testing::FakeContext context;
  context.assets["/index.html"] = {'<', 'p', '>'};
  context.assets["/aktualizacja.html"] = {'<', 'b', '>'};
  context.assets["/wilk.png"] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::testing::FakeContext context = kontekst();
  auto served = shell::resolve_asset_request(context, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!served || !context.assets.contains(served->key)) std::abort();
  return 0;
}
