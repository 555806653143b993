#include "shell/gate.h"

#include <gtest/gtest.h>

#include "shell/testing/fake_backend.h"

namespace {

// Grants one command to one origin and records what it was asked.
class OneGrantContext : public shell::testing::FakeContext {
 public:
  bool command_allowed(std::string_view command, const shell::CommandCaller& caller) const override {
    asked.emplace_back(command);
    last_caller = caller;
    return command == "core:app|version" && caller.origin == "app://localhost";
  }
  mutable std::vector<std::string> asked;
  mutable shell::CommandCaller last_caller;
};

TEST(BridgeCommand, NamesTheCommandOfThePath) {
  struct Case {
    const char* path;
    std::optional<std::string> command;
  };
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

TEST(CommandGate, EveryCallIsRefusedWithNothingGranted) {
  shell::testing::FakeContext context;
  for (const char* path : {"/plugin:opener%7Copen_url", "/core:app%7Cversion", "/", "/core:event%7Clisten"})
    EXPECT_EQ(shell::decide_command(context, path, {"main", "https://launcher.quorvanta.pl"}),
              shell::GateDecision::Refused)
        << path;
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
  EXPECT_EQ(context.asked,
            (std::vector<std::string>{"core:app|version", "core:app|version", "plugin:opener|open_url"}));
}

}  // namespace
