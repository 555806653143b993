#include "shell/assets.h"

#include <algorithm>
#include <array>

#include "platform/ascii.h"
#include "platform/url/percent.h"

namespace shell {

namespace {

using platform::ends_with_ascii_ci;

}  // namespace

std::string asset_content_type(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (ends_with_ascii_ci(key, ".html")) return "text/html; charset=utf-8";
  bool png_bytes = bytes.size() >= kPngSignature.size() &&
                   std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
  if (png_bytes || ends_with_ascii_ci(key, ".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<ServedAsset> resolve_asset_request(const AppContext& context, std::string_view path_and_query) {
  // 1. The path ends at the first '?' or '#'.
  std::string_view raw = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  // 2. One trailing '/' goes.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // 3. Percent-decoded, as UTF-8 with replacement.
  std::string path = platform::percent_decode_utf8(raw);
  // 4. Empty is the root page; otherwise one leading '/' goes.
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // 5. The key is the components below the root, '/'-joined, with a leading '/': empty components
  // ("//wilk.png", "/%2Fwilk.png") name nothing.
  std::string key;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) key.append("/").append(path, start, end - start);
    start = end + 1;
  }
  if (key.empty()) key = "/";
  // 6. The file itself, then the fallbacks in turn.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = context.asset(candidate)) {
      // 7. Type from the served file's name and bytes.
      std::string type = asset_content_type(candidate, *bytes);
      return ServedAsset{std::move(candidate), std::move(type), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace shell
