/*
 * Tests how the command gate turns a bridge request path into a command name and asks the
 * context's access tables about it. A fake context that grants one command to one origin records
 * each question. This shows that a path naming no command is refused before the tables are asked.
 * A second test sweeps every command in the program's own catalogues, from three callers, and
 * expects each one to be refused.
 */
#include "shell/gate.h"

#include <gtest/gtest.h>

#include "konfiguracja/kontekst.h"
#include "shell/testing/fake_backend.h"

namespace {

// Grants one command to one origin and records what it was asked.
class OneGrantContext : public shell::testing::FakeContext {
 public:
  // Records every question; it allows only the exact pair of that command and that origin.
  bool command_allowed(std::string_view command, const shell::CommandCaller& caller) const override {
    asked.emplace_back(command);
    last_caller = caller;
    return command == "core:app|version" && caller.origin == "app://localhost";
  }
  // mutable because command_allowed is const.
  mutable std::vector<std::string> asked;
  mutable shell::CommandCaller last_caller;
};

TEST(BridgeCommand, NamesTheCommandOfThePath) {
  struct Case {
    const char* path;
    std::optional<std::string> command;
  };
  // The command is the percent-decoded path, with the query, fragment and one leading slash
  // removed. A slash makes it no command, whether written or decoded, as does an empty path.
  const Case cases[] = {
      {"/plugin:opener%7Copen_url", "plugin:opener|open_url"},
      {"/core:app|version?x=1#y", "core:app|version"},
      {"core:app%7Cversion", "core:app|version"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"?core:app|version", std::nullopt},
      {"/a/b", std::nullopt},
      {"/a%2Fb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::bridge_command(c.path), c.command);
  }
}

// The program's own context, whose access tables grant nothing: every command of every catalogue
// is refused, from any caller, also those that a default set names.
TEST(CommandGate, EveryCallIsRefusedWithNothingGranted) {
  const auto context = quorvanta::utworz_kontekst(quorvanta::osadzone_strony());
  std::vector<std::string> paths = {"/", "/plugin:unknown%7Canything"};
  for (const auto& [key, catalogue] : context.katalogi_uprawnien) {
    // Core catalogue keys are used as they stand, and others get the plugin: prefix, joined to the
    // command by an encoded bar.
    const std::string prefix = key.starts_with("core") ? key : "plugin:" + key;
    for (const auto& [id, permission] : catalogue.uprawnienia)
      for (const auto& command : permission.polecenia_dozwolone) paths.push_back("/" + prefix + "%7C" + command);
  }
  // Two fixed paths plus every command the catalogues name; any change in the catalogues changes
  // this count.
  ASSERT_EQ(paths.size(), 2u + 175u);
  // The third caller has an empty label and origin "null".
  for (const shell::CommandCaller& caller : {shell::CommandCaller{"main", "https://launcher.quorvanta.pl"},
                                             shell::CommandCaller{"main", "app://localhost"},
                                             shell::CommandCaller{"", "null"}})
    for (const auto& path : paths)
      EXPECT_EQ(shell::decide_command(context, path, caller), shell::GateDecision::Refused)
          << path << " from " << caller.origin;
}

TEST(CommandGate, AsksTheAccessTablesWithCommandAndCaller) {
  OneGrantContext context;
  EXPECT_EQ(shell::decide_command(context, "/core:app%7Cversion", {"main", "app://localhost"}),
            shell::GateDecision::Allowed);
  EXPECT_EQ(context.last_caller.window_label, "main");
  EXPECT_EQ(shell::decide_command(context, "/core:app%7Cversion", {"main", "https://example.com"}),
            shell::GateDecision::Refused);
  EXPECT_EQ(shell::decide_command(context, "/plugin:opener%7Copen_url", {"main", "app://localhost"}),
            shell::GateDecision::Refused);
  // A path naming no command never reaches the tables.
  EXPECT_EQ(shell::decide_command(context, "/", {"main", "app://localhost"}), shell::GateDecision::Refused);
  // Only three questions were asked, so the "/" call was refused without consulting the tables.
  EXPECT_EQ(context.asked,
            (std::vector<std::string>{"core:app|version", "core:app|version", "plugin:opener|open_url"}));
}

}  // namespace
