#pragma once
// The command gate: the one place that decides whether a page may call a native command.
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.h"

namespace shell {

// The page bridge: a page asks for a command with a request to ipc://localhost/<command>.
inline constexpr std::string_view kBridgeScheme = "ipc";

// The command named by a bridge request's path ("/plugin:opener%7Copen_url" names
// "plugin:opener|open_url"); none for an empty name or one with a '/' in it.
std::optional<std::string> bridge_command(std::string_view path_and_query);

enum class GateDecision { Refused, Allowed };

// Asks the context's access tables; a request that names no command is refused.
GateDecision decide_command(const AppContext& context, std::string_view path_and_query, const CommandCaller& caller);

}  // namespace shell
