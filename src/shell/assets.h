#pragma once
// The asset origin: which embedded file answers a request to app://localhost/, and as what type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace shell {

inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "app.localhost";
// The origin the start page is loaded from.
inline constexpr std::string_view kAssetOrigin = "app://localhost";

struct ServedAsset {
  std::string key;  // the embedded file's key, e.g. "/index.html"
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// path_and_query: the request address after the origin ("/a/b.html?x#y"), still percent-encoded.
// Every request is answered by a file of its own or by one of the fallbacks; nothing only when
// the context has not even "/index.html".
std::optional<ServedAsset> resolve_asset_request(const AppContext& context, std::string_view path_and_query);

// The content type for a file, from its name and its first bytes. No charset sniffing: the pages
// are UTF-8.
std::string asset_content_type(std::string_view key, const std::vector<std::uint8_t>& bytes);

}  // namespace shell
