#include <grp.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/core.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using shell::testing::build_fake_app;
using shell::testing::FakeApp;
using shell::testing::FakeContext;
using ::testing::ElementsAre;
using qv_test::ScopedEnv;
using qv_test::TempDir;

// ---------------------------------------------------------------------------------------------
// split_handoff

struct SplitCase {
  const char* name;
  std::string received;
  std::string cwd;
  std::vector<std::string> args;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitHandoffTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHandoffTest, SplitsAsReceived) {
  const auto& c = GetParam();
  auto out = shell::split_handoff(c.received);
  EXPECT_EQ(out.cwd, c.cwd);
  EXPECT_EQ(out.args, c.args);
}

using namespace std::string_literals;
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, SplitHandoffTest,
    ::testing::Values(
        SplitCase{"CwdOnly", "/home/u\0"s, "/home/u", {}},
        SplitCase{"ProgramAndLink", "/home/u|/usr/bin/q|quorvanta-launcher://zaloguj?kod=1\0"s, "/home/u",
                  {"/usr/bin/q", "quorvanta-launcher://zaloguj?kod=1"}},
        SplitCase{"BarInsideArgumentSplits", "/d|/q|a://x?y|z\0"s, "/d", {"/q", "a://x?y", "z"}},
        SplitCase{"EmptyPieces", "|||\0"s, "", {"", "", ""}},
        SplitCase{"TrailingBar", "/d|\0"s, "/d", {""}},
        SplitCase{"InvalidByte", "/d|a\xFF" "b\0"s, "/d", {"a" + kFffd + "b"}},
        SplitCase{"TruncatedSequenceAtEnd", "/d|\xE2\x82\0"s, "/d", {kFffd}},
        SplitCase{"TruncatedSequenceBeforeBar", "/d|\xF0\x9F\x98|x\0"s, "/d", {kFffd, "x"}},
        SplitCase{"Surrogate", "/d|\xED\xA0\x80\0"s, "/d", {kFffd + kFffd + kFffd}},
        SplitCase{"Overlong", "/d|\xC0\xAF\0"s, "/d", {kFffd + kFffd}},
        SplitCase{"ValidMultibyteKept", "/d|\xC5\x82\xC3\xB3\xF0\x9F\x98\x80\0"s, "/d",
                  {"\xC5\x82\xC3\xB3\xF0\x9F\x98\x80"}},
        SplitCase{"InvalidCwd", "/\xFF|x\0"s, "/" + kFffd, {"x"}},
        SplitCase{"MissingNul", "/d|x"s, "/d", {"x"}},
        SplitCase{"TextAfterNulIgnored", "/d|x\0|y"s, "/d", {"x"}},
        SplitCase{"Empty", ""s, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The plug-in

struct Received {
  std::vector<std::string> log;  // "event:<payload>" and "callback:<cwd>"
  std::vector<std::vector<std::string>> args;
};

std::string unique_identifier() {
  static int counter = 0;
  return "com.example.si-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().c_str(), 0700);
    identifier_ = unique_identifier();
  }

  fs::path lock_path() const { return runtime_.path() / (identifier_ + "-sim"); }
  fs::path socket_path() const { return runtime_.path() / (identifier_ + "-sic"); }

  std::unique_ptr<FakeContext> context(bool with_deep_link = false) const {
    auto c = std::make_unique<FakeContext>();
    c->id = identifier_;
    if (with_deep_link) c->plugins["deep-link"] = {{"desktop", {{"schemes", {"quorvanta-launcher"}}}}};
    return c;
  }

  // A first copy whose callback and deep-link events land in received_.
  FakeApp first_copy(bool with_deep_link = false) {
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_single_instance(
        [r = received_](const shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
          r->log.push_back("callback:" + cwd);
          r->args.push_back(std::move(args));
        }));
    if (with_deep_link) builder.register_plugin(shell::init_deep_link());
    auto app = build_fake_app(std::move(builder), context(with_deep_link));
    if (app.app && with_deep_link)
      app.app.listen_event(std::string(shell::kNewUrlEvent),
                           [r = received_](const shell::Event& e) { r->log.push_back("event:" + e.payload); });
    return app;
  }

  // Builds a second copy in a child process; its exit status (7: it ran as an ordinary instance).
  pid_t start_second_copy(const std::vector<std::string>& args, const fs::path& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
      qv_test::set_args(args);
      if (::chdir(cwd.c_str()) != 0) std::_Exit(5);
      shell::AppBuilder builder;
      builder.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
      auto app = build_fake_app(std::move(builder), context());
      std::_Exit(app.app ? 7 : 6);
    }
    return pid;
  }

  // Runs the first copy's watches until the child has ended; its wait status.
  static int serve_until_exit(const FakeApp& first, pid_t child) {
    int status = -1;
    bool ended = qv_test::eventually([&] {
      first.backend->poll_watches();
      return ::waitpid(child, &status, WNOHANG) == child;
    });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the second copy did not end";
    }
    return status;
  }

  int connect_raw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The answer byte, or nothing when the first copy closed the connection without one.
  static bool got_answer(int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) == 1;
  }

  TempDir runtime_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::string identifier_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

TEST_F(SingleInstanceTest, FirstCopyHoldsTheLockAndListensPrivately) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);

  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock belongs to the open file description: a second open in this same process conflicts.
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

TEST_F(SingleInstanceTest, LockFileIsCloseOnExec) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != lock_path()) continue;
    found = true;
    int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

TEST_F(SingleInstanceTest, ExitRemovesTheSocketButKeepsTheLockFile) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  first.app.core_for_run()->run_exit_work(first.app);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(fs::exists(lock_path()));
}

TEST_F(SingleInstanceTest, SecondCopyHandsOverAndEndsWithStatusZero) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  TempDir cwd;
  std::vector<std::string> args{"/opt/q/quorvanta-launcher", "--x", "zażółć"};

  int status = serve_until_exit(first, start_second_copy(args, cwd.path()));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(received_->log, ElementsAre("callback:" + cwd.path().string()));
  EXPECT_THAT(received_->args, ElementsAre(args));
}

TEST_F(SingleInstanceTest, LinkIsAnnouncedBeforeTheCallback) {
  auto first = first_copy(/*with_deep_link=*/true);
  ASSERT_TRUE(first.app);
  TempDir cwd;
  std::vector<std::string> args{"/opt/q/quorvanta-launcher", "quorvanta-launcher://zaloguj?kod=ab"};

  int status = serve_until_exit(first, start_second_copy(args, cwd.path()));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(received_->log, ElementsAre("event:[\"quorvanta-launcher://zaloguj?kod=ab\"]",
                                          "callback:" + cwd.path().string()));
}

TEST_F(SingleInstanceTest, EverySecondStartIsHandled) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  TempDir cwd;
  for (int i = 0; i < 3; ++i) {
    int status = serve_until_exit(first, start_second_copy({"/q", std::to_string(i)}, cwd.path()));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q", "0"), ElementsAre("/q", "1"), ElementsAre("/q", "2")));
}

struct SizeCase {
  const char* name;
  std::size_t text_bytes;  // before the NUL
  bool with_nul;
  bool handled;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class HandoffSizeTest : public SingleInstanceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HandoffSizeTest, OnlyHandoffsWithinTheBoundAreHandled) {
  const auto& c = GetParam();
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  std::string text = "/d|" + std::string(c.text_bytes - 3, 'a');
  if (c.with_nul) text += '\0';
  ASSERT_TRUE(send_all(fd, text));
  if (!c.with_nul) ::shutdown(fd, SHUT_WR);

  first.backend->poll_watches();
  EXPECT_EQ(got_answer(fd), c.handled);
  EXPECT_EQ(received_->args.size(), c.handled ? 1u : 0u);
  if (c.handled && !received_->args.empty()) {
    EXPECT_EQ(received_->args[0][0].size(), c.text_bytes - 3);
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, HandoffSizeTest,
                         ::testing::Values(SizeCase{"ExactlyTheBound", 65535, true, true},
                                           SizeCase{"OneByteOver", 65536, true, false},
                                           SizeCase{"FarOverWithoutNul", 70000, false, false},
                                           SizeCase{"WithoutNulWithinTheBound", 100, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceTest, SilentPeerIsDroppedAndLaterHandoffsStillWork) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  int silent = connect_raw();
  ASSERT_GE(silent, 0);
  first.backend->poll_watches();  // returns after the read deadline
  EXPECT_FALSE(got_answer(silent));
  ::close(silent);

  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "/d|/q\0"s));
  first.backend->poll_watches();
  EXPECT_TRUE(got_answer(fd));
  ::close(fd);
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q")));
}

// The child's exit codes.
constexpr int kAnswered = 1, kNoAnswer = 0, kConnectFailed = 2, kSetupFailed = 3;

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = first_copy();
  ASSERT_TRUE(first.app);

  struct Case {
    const char* name;
    bool keep_file_access;  // root's file access (fsuid 0) with another effective user
    int expected;
  };
  // Without file access the folder keeps the peer out; with it, the peer's credentials do.
  for (const Case& c : {Case{"other user", false, kConnectFailed}, Case{"other user, root's file access", true, kNoAnswer}}) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (c.keep_file_access) {
        if (::setresuid(65534, 65534, 0) != 0) std::_Exit(kSetupFailed);
        ::setfsuid(0);
        if (::setfsuid(static_cast<uid_t>(-1)) != 0) std::_Exit(kSetupFailed);
      } else if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::_Exit(kSetupFailed);
      }
      int fd = connect_raw();
      if (fd < 0) std::_Exit(kConnectFailed);
      if (!send_all(fd, "/d|/q\0"s)) std::_Exit(kNoAnswer);
      std::_Exit(got_answer(fd) ? kAnswered : kNoAnswer);
    }
    int status = serve_until_exit(first, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
  }
  EXPECT_TRUE(received_->args.empty());
}

TEST_F(SingleInstanceTest, LockHeldWithoutAnsweringSocketRunsAsOrdinaryInstance) {
  for (bool stale_socket : {false, true}) {
    SCOPED_TRACE(stale_socket ? "stale socket file" : "no socket file");
    int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    if (stale_socket) {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket_path().c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);  // bound, never listening: connect is refused
    }

    {
      auto app = first_copy();
      EXPECT_TRUE(app.app);  // built: this copy goes on with its own window
      EXPECT_EQ(fs::exists(fs::symlink_status(socket_path())), stale_socket);
      app.app.core_for_run()->run_exit_work(app.app);
      EXPECT_EQ(fs::exists(fs::symlink_status(socket_path())), stale_socket);  // not ours to remove
    }
    ::close(lock);
    ::unlink(socket_path().c_str());
  }
}

TEST_F(SingleInstanceTest, ProbeSeesAnotherCopyWithoutKeepingTheLock) {
  EXPECT_FALSE(shell::single_instance_held_elsewhere(identifier_));  // no lock file yet
  EXPECT_FALSE(shell::single_instance_held_elsewhere(identifier_));  // the file it left behind
  {
    auto first = first_copy();
    ASSERT_TRUE(first.app);
    EXPECT_TRUE(shell::single_instance_held_elsewhere(identifier_));
    EXPECT_TRUE(shell::single_instance_held_elsewhere(identifier_));
    // The probe took nothing away: a second copy still hands over to this one.
    int status = serve_until_exit(first, start_second_copy({"/opt/q/quorvanta-launcher"}, runtime_.path()));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Once that copy is gone, and after the probe: a new copy takes the lock.
  EXPECT_FALSE(shell::single_instance_held_elsewhere(identifier_));
  auto next = first_copy();
  ASSERT_TRUE(next.app);
  EXPECT_TRUE(shell::single_instance_held_elsewhere(identifier_));
}

// Folders for the lock and the socket when XDG_RUNTIME_DIR is missing or unfit.
class RuntimeFolderTest : public SingleInstanceTest {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove(fallback(), ec);  // a planted symlink, not its target
    fs::remove_all(fallback(), ec);
  }
  fs::path fallback() const { return "/tmp/" + identifier_ + "-" + std::to_string(::getuid()); }
};

TEST_F(RuntimeFolderTest, WithoutRuntimeDirUsesPrivateFallback) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    SCOPED_TRACE(value.value_or("unset"));
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    {
      auto first = first_copy();
      ASSERT_TRUE(first.app);
      struct stat st {};
      ASSERT_EQ(::lstat(fallback().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::getuid());
      EXPECT_TRUE(fs::exists(fallback() / (identifier_ + "-sim")));
      EXPECT_TRUE(fs::exists(fs::symlink_status(fallback() / (identifier_ + "-sic"))));
    }
    TearDown();
  }
}

TEST_F(RuntimeFolderTest, RuntimeDirOpenToOthersIsNotUsed) {
  ::chmod(runtime_.path().c_str(), 0755);
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  EXPECT_FALSE(fs::exists(lock_path()));
  EXPECT_TRUE(fs::exists(fallback() / (identifier_ + "-sim")));
}

TEST_F(RuntimeFolderTest, UnfitFallbackIsNeverUsed) {
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  TempDir target;
  ::chmod(target.path().c_str(), 0700);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases{
      {"symlink to a private folder", [&] { fs::create_directory_symlink(target.path(), fallback()); }},
      {"open to others",
       [&] {
         ::mkdir(fallback().c_str(), 0700);
         ::chmod(fallback().c_str(), 0777);
       }},
      {"a plain file", [&] { qv_test::write_file(fallback(), "x", 0600); }},
  };
  if (::geteuid() == 0)
    cases.push_back({"owned by another user", [&] {
                       ::mkdir(fallback().c_str(), 0700);
                       (void)::chown(fallback().c_str(), 65534, 65534);
                     }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    {
      auto first = first_copy();
      EXPECT_TRUE(first.app);  // runs alone rather than in a folder someone else controls
    }
    EXPECT_TRUE(fs::is_empty(target.path()));
    if (fs::is_directory(fs::symlink_status(fallback()))) {
      EXPECT_TRUE(fs::is_empty(fallback()));
    }
    TearDown();
  }
}

}  // namespace
