/*
 * Tests the deep-link plugin by building apps from a FakeContext that may or may not carry
 * "deep-link" settings. It checks which command lines count as a link, how the current link list
 * is stored and announced through kNewUrlEvent, which settings stop the app from being built, and
 * which links the process starts with. The registration tests point HOME and the XDG directories
 * at a temporary directory. They then check the desktop entry text, the icon files, the default
 * handler xdg-mime reports, and that helper programs run in the background with their output sent
 * to /dev/null.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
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

// Builds an app with only the deep-link plugin. A null config leaves the "deep-link" key absent
// rather than set to null, which WithoutSettingsNothingIsAnnounced relies on.
FakeApp deep_link_app(nlohmann::json config, std::string product = "Test") {
  auto context = std::make_unique<FakeContext>();
  context->product = std::move(product);
  if (!config.is_null()) context->plugins["deep-link"] = std::move(config);
  shell::AppBuilder builder;
  builder.register_plugin(shell::init_deep_link());
  return build_fake_app(std::move(builder), std::move(context));
}

// Wraps scheme names in the settings shape the plugin reads, e.g. {"quorvanta-launcher"} becomes
// {"desktop":{"schemes":["quorvanta-launcher"]}}.
nlohmann::json schemes(std::vector<std::string> list) { return {{"desktop", {{"schemes", list}}}}; }

// Both a failed lookup and an empty inner optional give an empty vector, so callers of this helper
// cannot tell "no list" from "no links".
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

  // The payload is a JSON array of hrefs, and its first entry must also be the single stored link,
  // so the announced list and the stored list are checked to agree.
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
  // Round-trips the arguments through encode_handoff and decode_handoff; value() throws if
  // decoding fails, which would break the suite while it is being instantiated.
  return shell::decode_handoff(shell::encode_handoff({"/home", std::move(args), ""})).value().args;
}

// A link counts only when it is the one argument after the program, which is why
// LinkPlusAnotherArgument gets nothing. The scheme must match whole, not as a prefix. Expected
// hrefs are the parser's serialisation: QUORVANTA-LAUNCHER becomes lowercase, and a space and a
// double quote become %20 and %22. An empty program path still yields the link.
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

// A second link replaces the list rather than appending to it, and a later call whose argument has
// no configured scheme leaves the previous list in place.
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

// Without settings schemes() is empty, so even a well-formed link matches nothing and no event
// fires.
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
  // Each shape fails app construction: schemes as a string instead of an array, an array holding a
  // number, "desktop" as a number, and a top-level array.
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
  // The configured schemes come back in the order they were written.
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
    // The process arguments are set before the app is built because the plugin reads its start
    // links during construction.
    ScopedArgs args(c.args);
    auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
    ASSERT_TRUE(fake.app);
    auto current = fake.app.get_state<shell::DeepLink>().current_deep_link_urls();
    ASSERT_TRUE(current);
    // The lookup itself succeeds in every case; the inner optional is set only when a start link
    // was found, so "no link" is an empty optional rather than an empty list.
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
  EXPECT_EQ(shell::deep_link_detail::url_scheme_description("com.quorvanta.launcher"),
            "URL:com.quorvanta.launcher protocol");
  // The entry uses the description as its Name and the id as its Icon, is hidden from menus, and
  // lists one x-scheme-handler type per scheme, each followed by a semicolon.
  EXPECT_EQ(shell::deep_link_detail::desktop_entry_text("URL:com.quorvanta.launcher protocol", "com.quorvanta.launcher",
                                                        "/opt/my app/l", {"quorvanta-launcher"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=URL:com.quorvanta.launcher protocol\n"
            "Icon=com.quorvanta.launcher\n"
            "Exec=\"/opt/my app/l\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/quorvanta-launcher;\n");
}

// Only the exact bytes matter: the registration test compares the written icon files against these
// vectors byte for byte.
const std::vector<std::uint8_t> kIcon32 = {0x89, 'P', 'N', 'G', 3, 2};
const std::vector<std::uint8_t> kIcon256 = {0x89, 'P', 'N', 'G', 25, 6};

// A context that has the program's icon images, as the launcher's own has.
class IconContext : public FakeContext {
 public:
  // One image per size; registration is expected to write each one under
  // icons/hicolor/<size>x<size>/apps named after the app's identifier.
  std::vector<shell::ThemeIcon> theme_icons() const override { return {{32, kIcon32}, {256, kIcon256}}; }
};

FakeApp registering_app() {
  auto context = std::make_unique<IconContext>();
  context->plugins["deep-link"] = schemes({"quorvanta-launcher"});
  shell::AppBuilder builder;
  builder.register_plugin(shell::init_deep_link());
  return build_fake_app(std::move(builder), std::move(context));
}

// One bound for every wait, so slow machines pass while a real hang still ends the test.
constexpr std::chrono::seconds kBound{60};

// Looks again every few milliseconds until the condition holds or the bound has passed.
template <class F>
bool wait_until(F condition, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RegisterTest : public ::testing::Test {
 protected:
  // Waiting here lets any registration worker finish before the members are destroyed and HOME and
  // the XDG variables are restored, since member destructors run after this body.
  ~RegisterTest() override { EXPECT_TRUE(shell::deep_link_detail::wait_for_registrations(kBound)); }

  fs::path data() const { return home_.path() / "data"; }
  fs::path desktop_file() const { return data() / "applications/com.example.test-handler.desktop"; }

  // Collects the command's standard output in 256-byte reads; if popen fails the result is empty,
  // which every comparison made against it counts as a failure.
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    return out;
  }

  // home_ is declared before the ScopedEnv members because their initialisers read its path, and
  // members are built in declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", data().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  // XDG_CURRENT_DESKTOP is unset for each test and restored afterwards.
  ScopedEnv desktop_env_{"XDG_CURRENT_DESKTOP", std::nullopt};
};

TEST_F(RegisterTest, WritesTheHandlerWithItsIconsAndMakesItTheDefault) {
  auto fake = registering_app();
  ASSERT_TRUE(fake.app);
  auto& state = fake.app.get_state<shell::DeepLink>();
  auto ok = state.register_url_scheme("quorvanta-launcher");
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_TRUE(shell::deep_link_detail::wait_for_registrations(kBound));

  // Exec is expected to name the canonical path of the running test binary.
  std::string program = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(qv_test::read_file(desktop_file()),
            shell::deep_link_detail::desktop_entry_text("URL:com.example.test protocol", "com.example.test", program,
                                                        {"quorvanta-launcher"}));
  // This path needs no quoting, so Exec must hold it bare, followed by %u.
  EXPECT_NE(qv_test::read_file(desktop_file()).find("\nExec=" + program + " %u\n"), std::string::npos);
  auto bytes = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(qv_test::read_file(data() / "icons/hicolor/32x32/apps/com.example.test.png"), bytes(kIcon32));
  EXPECT_EQ(qv_test::read_file(data() / "icons/hicolor/256x256/apps/com.example.test.png"), bytes(kIcon256));
  // The default is asked of whatever xdg-mime is on PATH, so this test needs it installed.
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quorvanta-launcher"), "com.example.test-handler.desktop\n");

  // Written anew at every registration, and a second scheme keeps the first in the file.
  fs::remove(data() / "icons/hicolor/32x32/apps/com.example.test.png");
  // The scheme is given as Other and is expected in the entry as other.
  ASSERT_TRUE(state.register_url_scheme("Other"));
  ASSERT_TRUE(shell::deep_link_detail::wait_for_registrations(kBound));
  EXPECT_NE(qv_test::read_file(desktop_file())
                .find("MimeType=x-scheme-handler/quorvanta-launcher;x-scheme-handler/other;\n"),
            std::string::npos);
  EXPECT_EQ(qv_test::read_file(data() / "icons/hicolor/32x32/apps/com.example.test.png"), bytes(kIcon32));
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/quorvanta-launcher"), "com.example.test-handler.desktop\n");
  EXPECT_EQ(run("xdg-mime query default x-scheme-handler/other"), "com.example.test-handler.desktop\n");
}

// The caller gets its answer while xdg-mime still runs, and the helper's streams are not ours.
TEST_F(RegisterTest, DoesNotWaitForTheHelpers) {
  TempDir bin;
  const fs::path gate = bin.path() / "gate", seen = bin.path() / "seen";
  // The script blocks reading this FIFO until the test writes to it, so it is certainly still
  // running when the caller's answer is checked.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The script writes its pid and the targets of its stdout and stderr to a temporary file, then
  // renames it, so "seen" only ever appears complete.
  qv_test::write_file(bin.path() / "xdg-mime",
                      "#!/bin/sh\n"
                      "echo noise; echo noise >&2\n"
                      "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                      "printf '%s\\n%s\\n%s\\n' $$ \"$o\" \"$e\" > '" + seen.string() + ".tmp'\n"
                      "mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n"
                      "read line < '" + gate.string() + "'\n",
                      0755);
  // bin comes first on PATH, so registration finds this script as xdg-mime.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto fake = registering_app();
  ASSERT_TRUE(fake.app);
  auto& state = fake.app.get_state<shell::DeepLink>();

  // Running the call on another thread turns a registration that waits for its helper into a
  // timeout instead of a hung test.
  auto call = std::async(std::launch::async, [&] { return static_cast<bool>(state.register_url_scheme("quorvanta-launcher")); });
  EXPECT_EQ(call.wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }, kBound));
  // Still waiting for the gate: the caller was answered before the helper ended.
  const std::string pid = qv_test::read_file(seen).substr(0, qv_test::read_file(seen).find('\n'));
  // The helper's /proc entry still existing shows it had not ended when the caller got its answer.
  EXPECT_TRUE(fs::exists("/proc/" + pid + "/fd")) << "the registration waited for xdg-mime";
  // Both of the helper's output streams must point at /dev/null, not at the test's own.
  EXPECT_EQ(qv_test::read_file(seen).substr(pid.size() + 1), "/dev/null\n/dev/null\n");
  // Let the stand-in end; nobody reads the gate when it has been ended already.
  if (int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }
  // The call's own result is still success even though the helper's outcome was not awaited.
  EXPECT_TRUE(call.get());
  EXPECT_TRUE(shell::deep_link_detail::wait_for_registrations(kBound));
}

TEST_F(RegisterTest, WhatTheCallerIsTold) {
  struct Case {
    const char* name;
    std::string scheme;
    bool ok;
  };
  // The second scheme holds a space and a newline followed by Exec=x. The final check confirms
  // none of that text reached the entry file.
  for (const auto& c : {Case{"a scheme", "quorvanta-launcher", true},
                        Case{"not a scheme", "quorvanta launcher\nExec=x", false},
                        Case{"empty scheme", "", false}}) {
    SCOPED_TRACE(c.name);
    // Built with deep_link_app, so this context supplies no icon images.
    auto fake = deep_link_app(schemes({"quorvanta-launcher"}));
    ASSERT_TRUE(fake.app);
    EXPECT_EQ(static_cast<bool>(fake.app.get_state<shell::DeepLink>().register_url_scheme(c.scheme)), c.ok);
    EXPECT_TRUE(shell::deep_link_detail::wait_for_registrations(kBound));
  }
  EXPECT_EQ(qv_test::read_file(desktop_file()).find("quorvanta launcher"), std::string::npos);
}

// The worker's own steps, whose failures nobody is told of in the program.
TEST_F(RegisterTest, HelperOutcomes) {
  TempDir bin;
  const fs::path pid_file = bin.path() / "pid";
  // A script that exits with status 4, which the expected error text reports.
  qv_test::write_file(bin.path() / "fails", "#!/bin/sh\nexit 4\n", 0755);
  qv_test::write_file(bin.path() / "good", "#!/bin/sh\nexit 0\n", 0755);
  // Starts a child of its own and never ends.
  qv_test::write_file(bin.path() / "hangs", "#!/bin/sh\nsleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait\n", 0755);
  struct Case {
    const char* name;
    std::optional<std::string> xdg_mime, update_desktop_database;  // none: not on PATH
    std::optional<std::string> error;
  };
  // Only xdg-mime outcomes become errors; a missing, failing or hanging update-desktop-database
  // still leaves the registration successful.
  for (const auto& c : {Case{"all well", "good", "good", std::nullopt},
                        Case{"xdg-mime fails", "fails", "good", "xdg-mime failed with status 4"},
                        Case{"xdg-mime missing", std::nullopt, "good", "xdg-mime not found"},
                        Case{"xdg-mime never ends", "hangs", "good", "xdg-mime did not end in time"},
                        Case{"no update-desktop-database", "good", std::nullopt, std::nullopt},
                        Case{"update-desktop-database fails", "good", "fails", std::nullopt},
                        Case{"update-desktop-database never ends", "good", "hangs", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Removing the pid file keeps a child recorded by an earlier case from being checked again.
    fs::remove(pid_file);
    shell::deep_link_detail::Registration r;
    r.applications_dir = data() / "applications";
    r.file_name = "x-handler.desktop";
    r.entry_text = "[Desktop Entry]\n";
    r.icon_theme_dir = data() / "icons/hicolor";
    r.icon_name = "x";
    r.mime_type = "x-scheme-handler/x";
    if (c.xdg_mime) r.xdg_mime = bin.path() / *c.xdg_mime;
    if (c.update_desktop_database) r.update_desktop_database = bin.path() / *c.update_desktop_database;
    // A 300 ms limit keeps the hanging cases short while leaving the quick scripts ample time.
    auto done = shell::deep_link_detail::run_registration(r, std::chrono::milliseconds(300));
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().text), c.error);
    // The entry file is written in every case, including those where a helper fails.
    EXPECT_EQ(qv_test::read_file(r.applications_dir / r.file_name), r.entry_text);
    if (fs::exists(pid_file)) {
      // What the helper started ends with it.
      const std::string proc = "/proc/" + qv_test::read_file(pid_file).substr(0, qv_test::read_file(pid_file).find('\n'));
      EXPECT_TRUE(wait_until(
          [&] {
            std::string stat = qv_test::read_file(proc + "/stat");
            // rfind finds the last ')', because the command name inside the parentheses may itself
            // contain one; the state letter follows it.
            auto close = stat.rfind(')');
            // An empty read means the process is gone; state Z means it has exited and only waits
            // to be reaped.
            return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
          },
          kBound));
    }
  }
}

}  // namespace
