/*
 * Turns a bridge request's path into one command name and asks the context's access tables about
 * it. A path that yields no name is refused before the tables are asked.
 */
#include "shell/gate.h"

#include "platform/url/percent.h"

namespace shell {

std::optional<std::string> bridge_command(std::string_view path_and_query) {
  std::string_view raw = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::string command = platform::percent_decode_utf8(raw);
  // The '/' test runs after decoding, so "/a%2Fb" is refused like "/a/b". Only one leading '/'
  // goes, so "//x" is refused too.
  if (command.empty() || command.find('/') != std::string::npos) return std::nullopt;
  return command;
}

GateDecision decide_command(const AppContext& context, std::string_view path_and_query, const CommandCaller& caller) {
  auto command = bridge_command(path_and_query);
  if (!command) return GateDecision::Refused;
  return context.command_allowed(*command, caller) ? GateDecision::Allowed : GateDecision::Refused;
}

}  // namespace shell
