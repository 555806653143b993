#pragma once
// The running program file and its ".old" and ".new" siblings in the same folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvanta {

inline constexpr std::string_view PRZYROSTEK_STAREGO = ".old";
inline constexpr std::string_view PRZYROSTEK_NOWEGO = ".new";

// The running program file, canonical when it can be made so, as the system reported it
// otherwise; none when the system cannot tell it or the file there is no longer the running
// one. Worked out anew at each call.
std::optional<std::filesystem::path> sciezka_programu();

// The sibling whose name is the whole file name followed by the suffix ("app" -> "app.old"). A
// path whose last component is no name (a root, "." or "..") gets the suffix as a new component.
std::filesystem::path sciezka_z_przyrostkiem(const std::filesystem::path& sciezka, std::string_view przyrostek);

// Where the users of the program path take it from: sciezka_programu in the launcher, a folder of
// their own in tests.
using ZrodloSciezkiProgramu = std::function<std::optional<std::filesystem::path>()>;

}  // namespace quorvanta
