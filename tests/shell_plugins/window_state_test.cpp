#include <functional>

#include <gtest/gtest.h>

#include "shell/core.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using shell::WindowState;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using qv_test::ScopedEnv;
using qv_test::TempDir;

bool same(const WindowState& a, const WindowState& b) {
  return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.prev_x == b.prev_x &&
         a.prev_y == b.prev_y && a.maximized == b.maximized && a.visible == b.visible && a.decorated == b.decorated &&
         a.fullscreen == b.fullscreen;
}

const WindowState kSaved{1280, 800, -10, 20, 30, -40, true, false, false, true};

constexpr const char* kSavedText = R"({
  "main": {
    "width": 1280,
    "height": 800,
    "x": -10,
    "y": 20,
    "prev_x": 30,
    "prev_y": -40,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  }
})";

class WindowStateTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "config/com.example.test"; }
  fs::path file() const { return folder() / ".window-state.json"; }

  FakeApp start(std::uint32_t flags = shell::kStateAll, std::optional<std::vector<shell::ScreenArea>> screens = {}) {
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_window_state(".window-state.json", flags));
    auto backend = std::make_unique<shell::testing::FakeBackend>();
    if (screens) backend->screen_areas = *screens;
    return shell::testing::build_fake_app(std::move(builder), nullptr, std::move(backend));
  }

  static std::shared_ptr<FakeWindow> open(const FakeApp& fake, std::string label,
                                          std::optional<shell::LogicalSize> minimum = {}) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.inner_size = {1280, 800};
    config.min_inner_size = minimum;
    auto window = fake.app.create_window(std::move(config));
    return window ? std::static_pointer_cast<FakeWindow>(*window) : nullptr;
  }

  static void exit(const FakeApp& fake) { fake.app.core_for_run()->run_exit_work(fake.app); }

  void save_main(const WindowState& state) {
    auto fake = start();
    auto window = open(fake, "main");
    window->state = state;
    exit(fake);
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
};

TEST_F(WindowStateTest, FirstStartAppliesNothingAndExitWritesMembersInOrder) {
  auto fake = start();
  auto window = open(fake, "main");
  EXPECT_FALSE(window->state_applied);
  window->state = kSaved;
  exit(fake);

  EXPECT_EQ(qv_test::read_file(file()), kSavedText);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowStateTest, LaterStartAppliesTheSavedStateWithTheChosenKinds) {
  save_main(kSaved);
  for (std::uint32_t flags : {std::uint32_t{shell::kStateAll}, std::uint32_t{shell::kStateSize | shell::kStatePosition}}) {
    SCOPED_TRACE(flags);
    auto fake = start(flags);
    auto window = open(fake, "main");
    ASSERT_TRUE(window->state_applied);
    // Everything as saved, except that a window is never hidden at its start.
    WindowState shown = kSaved;
    shown.visible = true;
    EXPECT_TRUE(same(window->state, shown));
    EXPECT_EQ(window->applied_flags, flags);
    EXPECT_FALSE(open(fake, "other")->state_applied);
  }
}

TEST_F(WindowStateTest, ClosedWindowsAndWindowsNotOpenedThisRunAreKept) {
  save_main(kSaved);
  auto fake = start();
  auto window = open(fake, "second");
  window->state = WindowState{640, 480, 1, 2, 3, 4, false, true, true, false};
  fake.app.core_for_run()->window_closing(fake.app, *window);
  window->state = WindowState{};  // what it reports after closing is not looked at
  fake.app.core_for_run()->window_destroyed("second");
  exit(fake);

  auto written = nlohmann::json::parse(qv_test::read_file(file()));
  EXPECT_EQ(written["main"]["width"], 1280);
  EXPECT_EQ(written["second"]["width"], 640);
  EXPECT_EQ(written["second"]["prev_y"], 4);
}

struct FileCase {
  const char* name;
  std::string text;
  bool applied;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class WindowStateFileTest : public WindowStateTest, public ::testing::WithParamInterface<FileCase> {};

std::string main_with(const std::string& member, const std::string& value) {
  auto entry = nlohmann::ordered_json::parse(kSavedText);
  entry["main"][member] = nlohmann::ordered_json::parse(value);
  return entry.dump();
}

std::string main_without(const std::string& member) {
  auto entry = nlohmann::ordered_json::parse(kSavedText);
  entry["main"].erase(member);
  return entry.dump();
}

TEST_P(WindowStateFileTest, UnfitFilesAreIgnoredAndReplacedAtExit) {
  const auto& c = GetParam();
  fs::create_directories(folder());
  qv_test::write_file(file(), c.text);

  auto fake = start();
  auto window = open(fake, "main");
  EXPECT_EQ(window->state_applied, c.applied);
  window->state = kSaved;
  exit(fake);
  EXPECT_EQ(qv_test::read_file(file()), kSavedText);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowStateFileTest,
    ::testing::Values(FileCase{"Valid", kSavedText, true},
                      FileCase{"Empty", "", false},
                      FileCase{"Truncated", std::string(kSavedText).substr(0, 60), false},
                      FileCase{"NotJson", "width=1280", false},
                      FileCase{"InvalidUtf8", "{\"main\xFF\": {}}", false},
                      FileCase{"Array", "[1, 2]", false},
                      FileCase{"EntryNotObject", "{\"main\": 5}", false},
                      FileCase{"ForeignMembers", "{\"main\": {\"w\": 1, \"h\": 2}}", false},
                      FileCase{"MissingMember", main_without("fullscreen"), false},
                      FileCase{"WidthNegative", main_with("width", "-1"), false},
                      FileCase{"WidthTooLarge", main_with("width", "4294967296"), false},
                      FileCase{"WidthLargest", main_with("width", "4294967295"), true},
                      FileCase{"WidthFraction", main_with("width", "1.5"), false},
                      FileCase{"WidthText", main_with("width", "\"1280\""), false},
                      FileCase{"XTooSmall", main_with("x", "-2147483649"), false},
                      FileCase{"XSmallest", main_with("x", "-2147483648"), true},
                      FileCase{"PrevYTooLarge", main_with("prev_y", "2147483648"), false},
                      FileCase{"BooleanAsText", main_with("maximized", "\"true\""), false},
                      FileCase{"BooleanAsNumber", main_with("visible", "1"), false},
                      FileCase{"ExtraMemberIgnored", main_with("opacity", "0.5"), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
  const char* name;
  std::vector<shell::ScreenArea> screens;
  std::uint32_t width, height;
  std::int32_t x, y;
  std::uint32_t want_width, want_height;
  std::int32_t want_x, want_y;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class WindowStateFitTest : public WindowStateTest, public ::testing::WithParamInterface<FitCase> {};

// A panel of 32 pixels at the top of the primary screen; a smaller second screen to its right.
const std::vector<shell::ScreenArea> kOne{{0, 32, 1920, 1048, true}};
const std::vector<shell::ScreenArea> kTwo{{1920, 0, 1280, 1024, false}, {0, 32, 1920, 1048, true}};
const std::vector<shell::ScreenArea> kSmall{{0, 0, 800, 500, true}};
constexpr std::int32_t kMaxInt = 2147483647;

TEST_P(WindowStateFitTest, SavedGeometryIsFittedToTheScreensThereAre) {
  const auto& c = GetParam();
  WindowState saved{c.width, c.height, c.x, c.y, c.x, c.y, false, true, true, false};
  save_main(saved);

  auto fake = start(shell::kStateAll, c.screens);
  auto window = open(fake, "main", shell::LogicalSize{900, 600});
  ASSERT_TRUE(window->state_applied);
  EXPECT_EQ(window->state.width, c.want_width);
  EXPECT_EQ(window->state.height, c.want_height);
  EXPECT_EQ(window->state.x, c.want_x);
  EXPECT_EQ(window->state.y, c.want_y);
  EXPECT_EQ(window->state.prev_x, c.want_x);
  EXPECT_EQ(window->state.prev_y, c.want_y);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowStateFitTest,
    ::testing::Values(
        FitCase{"FitsAsSaved", kOne, 1280, 800, 100, 100, 1280, 800, 100, 100},
        FitCase{"PartlyOffScreenButReachable", kOne, 1280, 800, -600, 500, 1280, 800, -600, 500},
        FitCase{"HugeClampedToTheAvailableArea", kOne, 65536, 65536, 100, 100, 1920, 1048, 100, 100},
        FitCase{"ClampedToItsOwnScreen", kTwo, 16000, 16000, 2000, 50, 1280, 1024, 2000, 50},
        FitCase{"LargestPositionCentredOnPrimary", kOne, 1280, 800, kMaxInt, kMaxInt, 1280, 800, 320, 156},
        FitCase{"OnAScreenThatIsGone", kOne, 1280, 800, 2500, 100, 1280, 800, 320, 156},
        FitCase{"CentredOnThePrimaryNotTheFirst", kTwo, 1280, 800, -5000, -5000, 1280, 800, 320, 156},
        FitCase{"HugeAndOffScreen", kTwo, 1000000000, 1000000000, kMaxInt, 0, 1920, 1048, 0, 32},
        FitCase{"OnlyACornerOnScreen", kOne, 1280, 800, 1900, 1060, 1280, 800, 320, 156},
        FitCase{"BelowTheMinimum", kOne, 300, 200, 100, 100, 900, 600, 100, 100},
        FitCase{"MinimumLargerThanTheScreen", kSmall, 1280, 800, 0, 0, 900, 600, 0, 0},
        FitCase{"ZeroSizeKeepsTheCreatedSize", kOne, 0, 0, 100, 100, 1280, 800, 100, 100},
        FitCase{"NoScreensKeepsTheCreatedGeometry", {}, 65536, 65536, kMaxInt, kMaxInt, 1280, 800, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What may sit where the state file should be: nothing of it is applied, and a regular file with
// this run's state replaces it at exit.
TEST_F(WindowStateTest, OnlyARegularFileOfSensibleSizeIsRead) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const fs::path elsewhere = home_.path() / "elsewhere.json";
  std::string oversized = kSavedText;
  oversized.insert(oversized.size() - 1, ", \"pad\": \"" + std::string(70 * 1024, 'x') + "\"");
  for (const auto& c : {
           Case{"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
           Case{"link to a valid state", [&] {
                  qv_test::write_file(elsewhere, kSavedText);
                  fs::create_symlink(elsewhere, file());
                }},
           Case{"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
           Case{"larger than any real state", [&] { qv_test::write_file(file(), oversized); }},
       }) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder());
    c.plant();
    auto fake = start();
    auto window = open(fake, "main");
    EXPECT_FALSE(window->state_applied);
    window->state = kSaved;
    exit(fake);
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(qv_test::read_file(file()), kSavedText);
    fs::remove_all(folder());
  }
  if (fs::exists(elsewhere)) {
    EXPECT_EQ(qv_test::read_file(elsewhere), kSavedText);
  }
}

TEST_F(WindowStateTest, TemporaryFilesOfInterruptedWritesGoAtTheNextWrite) {
  fs::create_directories(folder());
  // No process has a pid this large (the kernel's limit is 2^22); pid 1 always runs.
  const fs::path dead = folder() / ".window-state.json.tmp-4194399";
  const fs::path live = folder() / ".window-state.json.tmp-1";
  const fs::path other = folder() / ".window-state.json.tmp-notes";
  for (const auto& p : {dead, live, other}) qv_test::write_file(p, "{\"main\": {");
  save_main(kSaved);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(qv_test::read_file(file()), kSavedText);
}

TEST_F(WindowStateTest, UnwritableFolderIsIgnored) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  for (const auto& c : {Case{"config folder is a file", [&] { qv_test::write_file(home_.path() / "config", "x"); }},
                        Case{"app folder is a file",
                             [&] {
                               fs::create_directories(home_.path() / "config");
                               qv_test::write_file(folder(), "x");
                             }},
                        Case{"state file is a folder", [&] { fs::create_directories(file()); }}}) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto fake = start();
    ASSERT_TRUE(fake.app);
    open(fake, "main")->state = kSaved;
    exit(fake);
    EXPECT_FALSE(fs::is_regular_file(file()));
    fs::remove_all(home_.path() / "config");
  }
}

}  // namespace
