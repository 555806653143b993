#pragma once
// Pieces of the deep-link plug-in's registration, apart so that tests can reach them.
#include <string>
#include <string_view>
#include <vector>

namespace shell::deep_link_detail {

// The value of the Exec key: the program path, quoted only when the Desktop Entry rules
// requires it, then " %u". xdg-open's own fallback (no desktop environment) takes the first
// space-separated word verbatim, so a path that needs no quotes must not get them.
std::string desktop_exec_value(std::string_view program_path);

// The whole handler file for the schemes.
std::string desktop_entry_text(std::string_view product_name, std::string_view program_path,
                               const std::vector<std::string>& schemes);

// A URL scheme as the URL Standard allows it: an ASCII letter, then letters, digits, "+", "-", ".".
bool is_valid_scheme(std::string_view scheme);

}  // namespace shell::deep_link_detail
