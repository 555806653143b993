#include <cstdio>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/plugins/deep_link_internal.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using shell::testing::build_fake_app;
using shell::testing::FakeApp;
using shell::testing::FakeContext;
using ::testing::ElementsAre;
using qv_test::ScopedArgs;
using qv_test::ScopedEnv;
using qv_test::TempDir;

constexpr const char* kLink = "quorvanta-launcher://zaloguj?kod=0123abcd";

FakeApp deep_link_app(nlohmann::json config, std::string product = "Test") {
  auto context = std::make_unique<FakeContext>();
  context->product = std::move(product);
  if (!config.is_null()) context->plugins["deep-link"] = std::move(config);
  shell::AppBuilder builder;
  builder.register_plugin(shell::init_deep_link());
  return build_fake_app(std::move(builder), std::move(context));
}

nlohmann::json schemes(std::vector<std::string> list) { return {{"desktop", {{"schemes", list}}}}; }

std::vector<std::string> hrefs(const shell::DeepLink& state) {
  auto current = state.current_deep_link_urls();
  std::vector<std::string> out;
  if (!current || !current->has_value()) return out;
  for (const auto& url : **current) out.push_back(url.href());
  return out;
}

// ---------------------------------------------------------------------------------------------
// A forwarded command line

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> payload;  // the event's payload, when one is announced
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class HandleDeepLinkArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(HandleDeepLinkArgsTest, AnnouncesOnlyALoneLinkOfAConfiguredScheme) {
  const auto& c = GetParam();
  auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
  ASSERT_TRUE(fake.app);
  std::vector<std::string> payloads;
  fake.app.listen_event(std::string(shell::kNewUrlEvent), [&](const shell::Event& e) { payloads.push_back(e.payload); });
  auto& state = fake.app.get_state<shell::DeepLink>();

  state.handle_deep_link_args(c.args);  // listeners have run when this returns

  if (c.payload) {
    EXPECT_THAT(payloads, ElementsAre(*c.payload));
    auto list = nlohmann::json::parse(*c.payload);
    EXPECT_THAT(hrefs(state), ElementsAre(list[0].get<std::string>()));
  } else {
    EXPECT_TRUE(payloads.empty());
    EXPECT_TRUE(hrefs(state).empty());
  }
}

// The arguments as the first copy receives them from a second copy.
std::vector<std::string> forwarded(std::vector<std::string> args) {
  return shell::decode_handoff(shell::encode_handoff({"/home", std::move(args), ""})).value().args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandleDeepLinkArgsTest,
    ::testing::Values(
        ArgsCase{"ProgramOnly", {"/opt/q"}, std::nullopt},
        ArgsCase{"LinkAlone", {"/opt/q", kLink}, "[\"quorvanta-launcher://zaloguj?kod=0123abcd\"]"},
        ArgsCase{"LinkPlusAnotherArgument", {"/opt/q", kLink, "--x"}, std::nullopt},
        ArgsCase{"LinkWithBarArrivesWhole", forwarded({"/opt/q", "quorvanta-launcher://zaloguj?kod=a|b"}),
                 "[\"quorvanta-launcher://zaloguj?kod=a|b\"]"},
        ArgsCase{"OtherScheme", {"/opt/q", "https://launcher.quorvanta.pl/"}, std::nullopt},
        ArgsCase{"NotAnAbsoluteUrl", {"/opt/q", "zaloguj?kod=1"}, std::nullopt},
        ArgsCase{"SchemeOnlyAsPrefix", {"/opt/q", "quorvanta-launcher-x://zaloguj"}, std::nullopt},
        ArgsCase{"UpperCaseSchemeAsTheParserWritesIt", {"/opt/q", "QUORVANTA-LAUNCHER://zaloguj?kod=1"},
                 "[\"quorvanta-launcher://zaloguj?kod=1\"]"},
        ArgsCase{"SerialisedByTheParser", {"/opt/q", "quorvanta-launcher://zaloguj?kod=a b\"c"},
                 "[\"quorvanta-launcher://zaloguj?kod=a%20b%22c\"]"},
        ArgsCase{"FirstArgumentNotExamined", {"", kLink}, "[\"quorvanta-launcher://zaloguj?kod=0123abcd\"]"},
        ArgsCase{"Empty", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepLinkTest, LaterLinkReplacesTheListAndOtherArgumentsKeepIt) {
  auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
  ASSERT_TRUE(fake.app);
  auto& state = fake.app.get_state<shell::DeepLink>();
  state.handle_deep_link_args({"/q", "quorvanta-launcher://a"});
  state.handle_deep_link_args({"/q", "quorvanta-launcher://b"});
  EXPECT_THAT(hrefs(state), ElementsAre("quorvanta-launcher://b"));
  state.handle_deep_link_args({"/q", "https://example.com/"});
  EXPECT_THAT(hrefs(state), ElementsAre("quorvanta-launcher://b"));
}

TEST(DeepLinkTest, WithoutSettingsNothingIsAnnounced) {
  auto fake = deep_link_app(nullptr);
  ASSERT_TRUE(fake.app);
  int events = 0;
  fake.app.listen_event(std::string(shell::kNewUrlEvent), [&](const shell::Event&) { ++events; });
  auto& state = fake.app.get_state<shell::DeepLink>();
  EXPECT_TRUE(state.schemes().empty());
  state.handle_deep_link_args({"/q", kLink});
  EXPECT_EQ(events, 0);
}

TEST(DeepLinkTest, SettingsOfTheWrongShapeFailTheStart) {
  for (const auto& config : {nlohmann::json{{"desktop", {{"schemes", "quorvanta-launcher"}}}},
                             nlohmann::json{{"desktop", {{"schemes", {1}}}}}, nlohmann::json{{"desktop", 5}},
                             nlohmann::json::array()}) {
    SCOPED_TRACE(config.dump());
    EXPECT_FALSE(deep_link_app(config).app);
  }
}

TEST(DeepLinkTest, SchemesAreReadFromTheSettings) {
  auto fake = deep_link_app(schemes({"quorvanta-launcher", "other"}));
  ASSERT_TRUE(fake.app);
  EXPECT_THAT(fake.app.get_state<shell::DeepLink>().schemes(), ElementsAre("quorvanta-launcher", "other"));
}

// ---------------------------------------------------------------------------------------------
// Links the process was started with

TEST(DeepLinkTest, StartLinks) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  for (const auto& c : {Case{{"/q", kLink}, {kLink}}, Case{{"/q"}, {}}, Case{{"/q", kLink, "x"}, {}},
                        Case{{"/q", "https://example.com/"}, {}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScopedArgs args(c.args);
    auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
    ASSERT_TRUE(fake.app);
    auto current = fake.app.get_state<shell::DeepLink>().current_deep_link_urls();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->has_value(), !c.expected.empty());
    EXPECT_EQ(hrefs(fake.app.get_state<shell::DeepLink>()), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Registration

struct ExecCase {
  const char* name;
  std::string path;
  std::string exec;
};
void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class DesktopExecTest : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExecTest, QuotesOnlyWhenDesktopEntryRulesRequire) {
  EXPECT_EQ(shell::deep_link_detail::desktop_exec_value(GetParam().path), GetParam().exec);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DesktopExecTest,
    ::testing::Values(ExecCase{"Plain", "/opt/q/quorvanta-launcher", "/opt/q/quorvanta-launcher %u"},
                      ExecCase{"OrdinaryPunctuation", "/opt/q-1.0+x=y,z@w/l", "/opt/q-1.0+x=y,z@w/l %u"},
                      ExecCase{"Space", "/opt/my app/l", "\"/opt/my app/l\" %u"},
                      ExecCase{"Tab", "/opt/a\tb", "\"/opt/a\\tb\" %u"},
                      ExecCase{"SingleQuote", "/opt/it's", "\"/opt/it's\" %u"},
                      ExecCase{"Dollar", "/opt/a$b", "\"/opt/a\\\\$b\" %u"},
                      ExecCase{"Backtick", "/opt/a`b", "\"/opt/a\\\\`b\" %u"},
                      ExecCase{"DoubleQuote", "/opt/a\"b", "\"/opt/a\\\\\"b\" %u"},
                      ExecCase{"Backslash", "/opt/a\\b", "\"/opt/a\\\\\\\\b\" %u"},
                      ExecCase{"Tilde", "/opt/~q", "\"/opt/~q\" %u"},
                      ExecCase{"Percent", "/opt/100%/l", "/opt/100%%/l %u"},
                      ExecCase{"PercentQuoted", "/opt/100% x", "\"/opt/100%% x\" %u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopEntryTest, WholeFile) {
  EXPECT_EQ(shell::deep_link_detail::desktop_entry_text("Quorvanta Launcher", "/opt/my app/l", {"quorvanta-launcher"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvanta Launcher\n"
            "Exec=\"/opt/my app/l\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quorvanta-launcher;\n");
}

class RegisterTest : public ::testing::Test {
 protected:
  fs::path desktop_file() const { return home_.path() / "data/applications/com.example.test-handler.desktop"; }

  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    return out;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  ScopedEnv desktop_env_{"XDG_CURRENT_DESKTOP", std::nullopt};
};

TEST_F(RegisterTest, WritesTheHandlerAndMakesItTheDefault) {
  auto fake = deep_link_app(schemes({"quorvanta-launcher"}), "Quorvanta Launcher");
  ASSERT_TRUE(fake.app);
  auto& state = fake.app.get_state<shell::DeepLink>();
  auto ok = state.register_url_scheme("quorvanta-launcher");
  ASSERT_TRUE(ok) << ok.error().text;

  std::string program = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(qv_test::read_file(desktop_file()),
            shell::deep_link_detail::desktop_entry_text("Quorvanta Launcher", program, {"quorvanta-launcher"}));
  EXPECT_NE(qv_test::read_file(desktop_file()).find("\nExec=" + program + " %u\n"), std::string::npos);
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quorvanta-launcher"), "com.example.test-handler.desktop\n");

  // Written anew at every registration, and a second scheme keeps the first in the file.
  ASSERT_TRUE(state.register_url_scheme("Other"));
  EXPECT_NE(qv_test::read_file(desktop_file())
                .find("MimeType=x-scheme-handler/quorvanta-launcher;x-scheme-handler/other;\n"),
            std::string::npos);
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quorvanta-launcher"), "com.example.test-handler.desktop\n");
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/other"), "com.example.test-handler.desktop\n");
}

TEST_F(RegisterTest, FailuresAreReported) {
  TempDir bin;
  qv_test::write_file(bin.path() / "failing-xdg-mime", "#!/bin/sh\nexit 4\n", 0755);
  qv_test::write_file(bin.path() / "good-xdg-mime", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    const char* name;
    std::string scheme;
    std::optional<std::string> xdg_mime;  // the stand-in on an otherwise empty PATH; none: real PATH
    bool ok;
  };
  for (const auto& c : {Case{"xdg-mime fails", "quorvanta-launcher", "failing-xdg-mime", false},
                        Case{"xdg-mime missing", "quorvanta-launcher", "", false},
                        Case{"no update-desktop-database", "quorvanta-launcher", "good-xdg-mime", true},
                        Case{"not a scheme", "quorvanta launcher\nExec=x", std::nullopt, false},
                        Case{"empty scheme", "", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    TempDir path;
    if (c.xdg_mime && !c.xdg_mime->empty()) fs::copy_file(bin.path() / *c.xdg_mime, path.path() / "xdg-mime");
    std::optional<ScopedEnv> env;
    if (c.xdg_mime) env.emplace("PATH", path.path().string());
    auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
    ASSERT_TRUE(fake.app);
    EXPECT_EQ(static_cast<bool>(fake.app.get_state<shell::DeepLink>().register_url_scheme(c.scheme)), c.ok);
  }
}

}  // namespace
