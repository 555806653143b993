// The URL parser: no crash, and parsing a URL's serialisation gives the same serialisation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = platform::parse_url(input);
  if (!url) return 0;
  // Parsing the serialisation again must give the same href, or the run aborts.
  auto again = platform::parse_url(url->href());
  if (!again || again->href() != url->href()) std::abort();
  (void)platform::url_origin(*url).ascii();
  // Parsed once and shared by every run. The input is then tried as a reference relative to this
  // base, and each join that succeeds must also survive being parsed again unchanged.
  static const auto base = platform::parse_url("https://launcher.quorvanta.pl/pobierz/aktualizacja.json");
  if (auto joined = platform::join_url(*base, input)) {
    auto reparsed = platform::parse_url(joined->href());
    if (!reparsed || reparsed->href() != joined->href()) std::abort();
  }
  (void)platform::decode_form_component(input);
  return 0;
}
