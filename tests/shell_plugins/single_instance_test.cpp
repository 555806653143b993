#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/core.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell::testing::build_fake_app;
using shell::testing::FakeApp;
using shell::testing::FakeContext;
using ::testing::ElementsAre;
using qv_test::ScopedEnv;
using qv_test::TempDir;

// ---------------------------------------------------------------------------------------------
// The hand-off text

using namespace std::string_literals;

struct HandoffCase {
  const char* name;
  shell::Handoff handoff;
};
void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class HandoffRoundTripTest : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(HandoffRoundTripTest, KeepsEveryByte) {
  const auto& c = GetParam();
  auto decoded = shell::decode_handoff(shell::encode_handoff(c.handoff));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cwd, c.handoff.cwd);
  EXPECT_EQ(decoded->args, c.handoff.args);
  EXPECT_EQ(decoded->activation_token, c.handoff.activation_token);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandoffRoundTripTest,
    ::testing::Values(
        HandoffCase{"ProgramAndLink", {"/home/u", {"/usr/bin/q", "quorvanta-launcher://zaloguj?kod=1"}, ""}},
        HandoffCase{"BarsStayInTheirPart", {"/tmp/a|b", {"/q", "a://x?y|z", "|"}, ""}},
        HandoffCase{"NewLinesAndInvalidUtf8", {"/tmp/x\ny\xff\xc0", {"/q", "\xed\xa0\x80", "\r\n"}, ""}},
        HandoffCase{"EmptyPieces", {"", {"", ""}, ""}},
        HandoffCase{"FieldLookingText", {"d3:abc", {"a1:x", "t2:zz"}, ""}},
        HandoffCase{"NoArguments", {"/", {}, ""}},
        HandoffCase{"WithToken", {"/", {"/q"}, "host-12_TIME3456"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeHandoffTest, RefusesAnythingElse) {
  for (std::string text : {""s, "e0:"s, "a2:/qe0:"s, "d1:/d1:/e0:"s, "d1:/t1:xa2:/qe0:"s, "d1:/t1:xt1:ye0:"s,
                           "d1:/t0:e0:"s, "d2:/e0:"s, "d1:/a"s, "d1:/a1x"s, "d01:/e0:"s, "d-1:/e0:"s, "d1:/x1:ye0:"s,
                           "d99999999:/e0:"s, "d1234567890:/e0:"s, "/home|/q\0"s,
                           // The end: missing, not empty, written another way, or followed by more.
                           "d1:/"s, "d1:/a2:/q"s, "d1:/e1:x"s, "d1:/e00:"s, "d1:/e"s, "d1:/e0:x"s, "d1:/e0:e0:"s,
                           "d1:/e0:a1:x"s}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(shell::decode_handoff(text));
  }
  EXPECT_TRUE(shell::decode_handoff("d0:e0:"));
}

// ---------------------------------------------------------------------------------------------
// The plug-in

// The first copy's receipt once it has the whole hand-off and its answer once it has handled it;
// between them the second copy's answer to the receipt: it is there and waits.
constexpr char kReceivedAnswer = '\x02';
constexpr char kHandledAnswer = '\x01';
constexpr char kWaitingAnswer = '\x03';

struct Received {
  std::vector<std::string> log;  // "event:<payload>" and "callback:<cwd>"
  std::vector<std::vector<std::string>> args;
  std::function<void()> on_callback;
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
  // The abstract name of the lock at lock_path(), which it makes when it is not there yet.
  std::string abstract_name() const { return abstract_name_of(lock_path()); }
  std::string abstract_name_of(const fs::path& lock) const {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    return identifier_ + "-sic-" + std::to_string(::getuid()) + "-" + std::to_string(st.st_dev) + "-" +
           std::to_string(st.st_ino);
  }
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
          if (r->on_callback) r->on_callback();
        }));
    if (with_deep_link) builder.register_plugin(shell::init_deep_link());
    auto app = build_fake_app(std::move(builder), context(with_deep_link));
    if (app.app && with_deep_link)
      app.app.listen_event(std::string(shell::kNewUrlEvent),
                           [r = received_](const shell::Event& e) { r->log.push_back("event:" + e.payload); });
    return app;
  }

  // A first copy that reports each command line it handles.
  FakeApp first_copy_reporting(std::function<void(std::vector<std::string>)> on_handled) const {
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_single_instance(
        [on_handled](const shell::AppHandle&, std::vector<std::string> args, std::string) { on_handled(std::move(args)); }));
    return build_fake_app(std::move(builder), context());
  }

  // Builds a second copy in a child process; its exit status (7: it ran as an ordinary instance).
  // The child runs this test binary anew: one forked from this process, whose reader threads may
  // hold the allocator's lock at that moment, could wait on it for ever.
  pid_t start_second_copy(const std::vector<std::string>& args, const fs::path& cwd,
                          const fs::path& stderr_to = {}) {
    const fs::path args_file = config_.path() / ("second-copy-" + std::to_string(second_copies_++));
    {
      std::ofstream out(args_file, std::ios::binary);
      for (const auto& a : args) out << a.size() << ':' << a;
    }
    std::vector<std::string> argv_text{fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=SecondCopy.DISABLED_Run"};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("QV_SECOND_COPY_ARGS=" + args_file.string());
    env_text.push_back("QV_SECOND_COPY_ID=" + identifier_);
    std::vector<char*> argv, env;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) env.push_back(e.data());
    argv.push_back(nullptr);
    env.push_back(nullptr);
    const std::string err_path = stderr_to.string(), dir = cwd.string();
    pid_t pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(5);
      if (!err_path.empty()) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(5);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(5);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(5);
    }
    return pid;
  }

  // Runs the first copy's main-thread work until the condition holds.
  template <class F>
  static bool serve_until(const FakeApp& first, F condition) {
    return qv_test::eventually([&] {
      first.backend->poll_watches();
      first.backend->run_posted();
      return condition();
    });
  }

  // Serves the first copy until the child has ended; its wait status.
  static int serve_until_exit(const FakeApp& first, pid_t child) {
    int status = -1;
    bool ended = serve_until(first, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the second copy did not end";
    }
    return status;
  }

  // A listener at the plug-in's socket address, standing in for a first copy.
  int listen_raw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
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

  static int connect_abstract(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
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

  // Plays the second copy after its hand-off: answers the receipt and waits. The handled answer,
  // or nothing when the first copy closed the connection without one.
  static bool got_answer(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      if (c == kHandledAnswer) return true;
      if (c != kReceivedAnswer || !send_all(fd, std::string(1, kWaitingAnswer))) return false;
    }
    return false;
  }

  // The same while serving the first copy: true once handled, false once closed unanswered.
  static bool answer_while_serving(const FakeApp& first, int fd) {
    std::optional<bool> answer;
    serve_until(first, [&] {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 1 && c == kReceivedAnswer) {
        if (!send_all(fd, std::string(1, kWaitingAnswer))) answer = false;
      } else if (n == 1) {
        answer = c == kHandledAnswer;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) answer = false;
      return answer.has_value();
    });
    return answer.value_or(false);
  }

  // Waits for the other side to close the connection; false when a byte comes first, or nothing
  // within the bound.
  static bool closed_unanswered(int fd) {
    std::optional<bool> closed;
    qv_test::eventually([&] {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 1) closed = false;
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
      return closed.has_value();
    });
    return closed.value_or(false);
  }

  // Whether the first copy still holds the connection open (neither answered nor closed it).
  static bool still_open(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  static std::string handoff_text(const std::string& cwd, std::vector<std::string> args) {
    return shell::encode_handoff({cwd, std::move(args), ""});
  }

  TempDir runtime_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  TempDir config_;
  ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path().string()};
  int second_copies_ = 0;
  std::string identifier_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

// The second copy of start_second_copy, in a process of its own: its arguments, from a file as
// "<length>:<bytes>" each, and its identifier come in the environment.
TEST(SecondCopy, DISABLED_Run) {
  const char* file = std::getenv("QV_SECOND_COPY_ARGS");
  const char* id = std::getenv("QV_SECOND_COPY_ID");
  if (!file || !id) std::_Exit(5);
  const std::string text = qv_test::read_file(file);
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    const auto colon = text.find(':', at);
    const std::size_t length = std::stoul(text.substr(at, colon - at));
    args.push_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  qv_test::set_args(args);
  shell::AppBuilder builder;
  builder.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
  auto context = std::make_unique<FakeContext>();
  context->id = id;
  auto app = build_fake_app(std::move(builder), std::move(context));
  std::_Exit(app.app ? 7 : 6);
}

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

// A copy whose exit work has run is on its way out: it still listens, so that second copies find
// it and wait for the lock, but closes every new connection unanswered by itself, the main thread
// no longer served. Its socket goes only with it; the lock file stays.
TEST_F(SingleInstanceTest, EndingCopyClosesEveryNewConnectionUnanswered) {
  TempDir deep;
  ::chmod(deep.path().c_str(), 0700);
  const fs::path too_long = deep.path() / std::string(120, 'k');
  fs::create_directory(too_long);
  ::chmod(too_long.c_str(), 0700);
  struct Case {
    const char* name;
    fs::path runtime;
  };
  for (const Case& c : {Case{"the folder's socket", runtime_.path()}, Case{"the abstract name alone", too_long}}) {
    SCOPED_TRACE(c.name);
    identifier_ = unique_identifier();
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime.string());
    const bool at_path = c.runtime == runtime_.path();
    const fs::path lock = c.runtime / (identifier_ + "-sim");
    {
      auto first = first_copy();
      ASSERT_TRUE(first.app);
      first.app.core_for_run()->run_exit_work(first.app);
      for (int i = 0; i < 3; ++i) {
        int fd = at_path ? connect_raw() : connect_abstract(abstract_name_of(lock));
        ASSERT_GE(fd, 0);
        (void)send_all(fd, handoff_text("/", {"/q", std::to_string(i)}));
        EXPECT_TRUE(closed_unanswered(fd));
        ::close(fd);
      }
      EXPECT_EQ(fs::exists(fs::symlink_status(socket_path())), at_path);
      first.backend->run_posted();
      EXPECT_TRUE(received_->args.empty());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(fs::exists(lock));
  }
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

TEST_F(SingleInstanceTest, HandOffFromAnOddFolderKeepsEveryByte) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  TempDir parent;
  const fs::path cwd = parent.path() / "gry|stare\nnowe\xff\xc0";
  ASSERT_TRUE(fs::create_directory(cwd));
  std::vector<std::string> args{"/opt/q|x/quorvanta-launcher", "quorvanta-launcher://zaloguj?kod=a|b", "\xfe\n|"};

  int status = serve_until_exit(first, start_second_copy(args, cwd));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(received_->log, ElementsAre("callback:" + cwd.string()));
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

// Second starts of every size the system can start a program with: a link of 100 KB, a command
// line of 1 MB, one of 4 MiB (more than this process may be started with, which a copy under a
// larger stack limit may: the kernel's ceiling is 6 MiB). The first copy handles each whole, and the second copy is still there, waiting
// for the answer, while the first copy handles it.
struct SizeCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const std::string kCode(64, 'c');
std::string padded_link(std::size_t bytes) {
  std::string link = "quorvanta-launcher://zaloguj?kod=" + kCode + "&x=";
  return link + std::string(bytes - link.size(), 'x');
}

class HandoffSizeTest : public SingleInstanceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HandoffSizeTest, EverySizeIsHandedOverWhole) {
  const auto& c = GetParam();
  auto first = first_copy(/*with_deep_link=*/true);
  ASSERT_TRUE(first.app);
  TempDir cwd;
  pid_t child = start_second_copy(c.args, cwd.path());
  bool child_waiting = false;
  received_->on_callback = [&] { child_waiting = ::waitpid(child, nullptr, WNOHANG) == 0; };

  int status = serve_until_exit(first, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(received_->args.size(), 1u);
  EXPECT_TRUE(received_->args[0] == c.args);  // not printed: a megabyte
  EXPECT_TRUE(child_waiting);
  const bool link = c.args.size() == 2;
  EXPECT_EQ(received_->log.size(), link ? 2u : 1u);
  if (link && !received_->log.empty()) {
    EXPECT_EQ(received_->log[0], "event:[\"" + c.args[1] + "\"]");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandoffSizeTest,
    ::testing::Values(SizeCase{"LinkOf100KB", {"/q", padded_link(100'000)}},
                      SizeCase{"LinkOf1MB", {"/q", padded_link(1'000'000)}},
                      // What execve takes at most: arguments of 128 KiB each, 1 MB in all.
                      SizeCase{"CommandLineOf1MB", [] {
                                 std::vector<std::string> args{"/q"};
                                 for (int i = 0; i < 8; ++i) args.push_back(std::string(131'071, 'a' + i));
                                 return args;
                               }()},
                      SizeCase{"CommandLineOf4MiB", [] {
                                 std::vector<std::string> args{"/q"};
                                 for (int i = 0; i < 32; ++i) args.push_back(std::string(131'071, 'a' + i % 26));
                                 return args;
                               }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Beyond anything the system can start a program with, or never ended: dropped unanswered.
TEST_F(SingleInstanceTest, HandoffBeyondTheSystemsLimitIsDropped) {
  struct Case {
    const char* name;
    std::size_t arg_bytes;
    bool whole;
  };
  for (const Case& c : {Case{"over 8 MiB", 8u << 20, true}, Case{"never ends its text", 100, false}}) {
    SCOPED_TRACE(c.name);
    auto first = first_copy();
    ASSERT_TRUE(first.app);
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    // The first copy may drop the connection before the last byte is sent.
    std::thread sender([&] {
      std::string text = handoff_text("/", {"/q", std::string(c.arg_bytes, 'a')});
      if (!c.whole) text.resize(text.size() - 3);  // without its end field
      (void)send_all(fd, text);
      done = true;
    });
    EXPECT_FALSE(answer_while_serving(first, fd));
    sender.join();
    EXPECT_TRUE(received_->args.empty());
    ::close(fd);
    first.app.core_for_run()->run_exit_work(first.app);
    identifier_ = unique_identifier();
  }
}

TEST_F(SingleInstanceTest, MalformedHandoffIsClosedUnanswered) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "/d|/q\0"s));
  ::shutdown(fd, SHUT_WR);
  EXPECT_FALSE(answer_while_serving(first, fd));
  EXPECT_TRUE(received_->args.empty());
  ::close(fd);
}

// Peers that connect and say nothing (or half a hand-off) are read beside the real hand-off, not
// before it: it is answered while they are all still waiting for their deadline, and the main
// thread never waits on any of them.
TEST_F(SingleInstanceTest, SilentPeersDelayNeitherAHandoffNorTheMainThread) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    if (i % 2) {
      ASSERT_TRUE(send_all(fd, "d2:/d"));
    }
    silent.push_back(fd);
  }
  first.backend->poll_watches();
  first.backend->run_posted();
  for (int fd : silent) EXPECT_TRUE(still_open(fd));

  TempDir cwd;
  int status = serve_until_exit(first, start_second_copy({"/q", "po"}, cwd.path()));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q", "po")));
  for (int fd : silent) EXPECT_TRUE(still_open(fd));

  // Their deadline passes: each is dropped unanswered, and the listener goes on.
  for (int fd : silent) {
    EXPECT_FALSE(answer_while_serving(first, fd));
    ::close(fd);
  }
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, handoff_text("/d", {"/q"})));
  EXPECT_TRUE(answer_while_serving(first, fd));
  ::close(fd);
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
      if (!send_all(fd, handoff_text("/d", {"/q"}))) std::_Exit(kNoAnswer);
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

// A backend that gives a token when asked and notes the one the activations would use.
class TokenBackend : public shell::testing::FakeBackend {
 public:
  std::string request_activation_token() override { return "asked_TIME7"; }
  void set_activation_token(std::string token) override { current = std::move(token); }
  std::string current;
};

// The second copy's token reaches the first copy's window activations while its hand-off is
// handled, and only then: the one it was started with, or else one it asks for.
TEST_F(SingleInstanceTest, ActivationTokenTravelsWithTheHandoff) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_activation_token, desktop_startup_id;
    std::string seen;
  };
  for (const Case& c : {Case{"Wayland token", "wl-token", std::nullopt, "wl-token"},
                        Case{"startup id", std::nullopt, "host-1_TIME42", "host-1_TIME42"},
                        Case{"none: asked for", std::nullopt, std::nullopt, "asked_TIME7"}}) {
    SCOPED_TRACE(c.name);
    identifier_ = unique_identifier();
    auto backend = std::make_unique<TokenBackend>();
    TokenBackend* tokens = backend.get();
    std::vector<std::string> seen;
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_single_instance(
        [&](const shell::AppHandle&, auto, auto) { seen.push_back(tokens->current); }));
    auto first = build_fake_app(std::move(builder), context(), std::move(backend));
    ASSERT_TRUE(first.app);

    pid_t pid = ::fork();
    if (pid == 0) {
      qv_test::ScopedEnv a("XDG_ACTIVATION_TOKEN", c.xdg_activation_token);
      qv_test::ScopedEnv b("DESKTOP_STARTUP_ID", c.desktop_startup_id);
      qv_test::set_args({"/q"});
      shell::AppBuilder second;
      second.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
      auto app = build_fake_app(std::move(second), context(), std::make_unique<TokenBackend>());
      std::_Exit(7);
    }
    int status = serve_until_exit(first, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(seen, ElementsAre(c.seen));
    EXPECT_EQ(tokens->current, "");
  }
}

// The sockets open in this process.
std::set<std::string> open_sockets() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// A backend whose token comes late, as from a slow X server, and that tells in the token whether
// its copy had connected to the first copy before asking: a first copy drops a connection that
// stays silent for a few seconds.
class SlowTokenBackend : public shell::testing::FakeBackend {
 public:
  std::string request_activation_token() override {
    const bool connected = open_sockets() != before_;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return connected ? "asked_while_connected" : "slow_TIME9";
  }

 private:
  std::set<std::string> before_ = open_sockets();  // the first copy's, inherited through fork
};

TEST_F(SingleInstanceTest, SlowTokenIsReadyBeforeTheHandoffStarts) {
  auto backend = std::make_unique<TokenBackend>();
  TokenBackend* tokens = backend.get();
  std::vector<std::string> seen;
  shell::AppBuilder builder;
  builder.register_plugin(
      shell::init_single_instance([&](const shell::AppHandle&, auto, auto) { seen.push_back(tokens->current); }));
  builder.register_plugin(shell::init_deep_link());
  auto first = build_fake_app(std::move(builder), context(/*with_deep_link=*/true), std::move(backend));
  ASSERT_TRUE(first.app);
  std::vector<std::string> events;
  first.app.listen_event(std::string(shell::kNewUrlEvent), [&](const shell::Event& e) { events.push_back(e.payload); });

  const std::string link = "quorvanta-launcher://zaloguj?kod=" + kCode;
  pid_t pid = ::fork();
  if (pid == 0) {
    qv_test::ScopedEnv a("XDG_ACTIVATION_TOKEN", std::nullopt);
    qv_test::ScopedEnv b("DESKTOP_STARTUP_ID", std::nullopt);
    qv_test::set_args({"/q", link});
    shell::AppBuilder second;
    second.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
    auto app = build_fake_app(std::move(second), context(), std::make_unique<SlowTokenBackend>());
    std::_Exit(7);
  }
  int status = serve_until_exit(first, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(events, ElementsAre("[\"" + link + "\"]"));
  EXPECT_THAT(seen, ElementsAre("slow_TIME9"));
}

// A first copy that holds the lock and listens but takes nothing: before its buffer is full (a
// small hand-off) and once it is (a large one). The second copy neither waits for ever nor
// ends with 0: it says so in one line.
TEST_F(SingleInstanceTest, FirstCopyThatTakesNothingIsReportedNotWaitedForEver) {
  int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = listen_raw();  // never accepts, never reads
  ASSERT_GE(listener, 0);
  TempDir out, cwd;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    pid_t pid = -1;
  };
  std::vector<Case> cases{{"small", {"/q", "quorvanta-launcher://zaloguj?kod=" + kCode}},
                          {"larger than the socket buffer", {"/q", padded_link(1'000'000)}}};
  for (auto& c : cases) c.pid = start_second_copy(c.args, cwd.path(), out.path() / c.name);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    bool ended = qv_test::eventually([&] { return ::waitpid(c.pid, &status, WNOHANG) == c.pid; },
                                     std::chrono::seconds(120));
    if (!ended) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the second copy waits for ever";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(qv_test::read_file(out.path() / c.name),
              identifier_ + ": the running copy takes no hand-off: this start's command line is lost\n");
  }
  ::close(listener);
  ::close(lock);
}

// With no thread to be had for the reader, the start fails with the plug-in's error (which the
// program reports), not in the toolkit's terminate.
TEST_F(SingleInstanceTest, NoThreadForTheReaderFailsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chown(runtime_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(config_.path().c_str(), 65534, 65534), 0);
  TempDir out;
  ASSERT_EQ(::chown(out.path().c_str(), 65534, 65534), 0);
  const fs::path err = out.path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    auto app = builder.build(context(), std::make_unique<shell::testing::FakeBackend>());
    if (app) std::_Exit(5);
    std::ofstream(err) << app.error().text;
    std::_Exit(0);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(qv_test::read_file(err), ::testing::HasSubstr("single instance: unable to start its reader thread: "));
}

// main claims the lock and the socket before the slow parts of the start: hand-offs queue there
// until the plug-in starts and reads them.
TEST_F(SingleInstanceTest, EarlyClaimListensBeforeThePluginStarts) {
  EXPECT_FALSE(shell::claim_single_instance(identifier_));
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Another copy's claim sees the lock held.
  pid_t probe = ::fork();
  if (probe == 0) std::_Exit(shell::claim_single_instance(identifier_) ? 1 : 0);
  int status = -1;
  ::waitpid(probe, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

  TempDir cwd;
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, handoff_text(cwd.path().string(), {"/q", "wczesnie"})));

  auto first = first_copy();
  ASSERT_TRUE(first.app);
  EXPECT_TRUE(answer_while_serving(first, fd));
  ::close(fd);
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q", "wczesnie")));
}

// Whether the process is asleep in nanosleep or clock_nanosleep.
bool in_sleep(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (f >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// Reads a hand-off as a first copy does, until its text is whole; nothing when the connection
// ends first.
std::optional<shell::Handoff> read_handoff(int conn) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(conn, buffer, sizeof buffer, 0)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (auto handoff = shell::decode_handoff(text)) return handoff;
  }
  return std::nullopt;
}

// A copy that finds the lock held and nobody listening tries again: a holder that listens a
// moment later still gets its hand-off.
TEST_F(SingleInstanceTest, HolderThatListensLateStillGetsTheHandoff) {
  int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  TempDir cwd;
  pid_t child = start_second_copy({"/q", "pozno"}, cwd.path());
  int status = -1;
  bool waiting = qv_test::eventually([&] {
    if (::waitpid(child, &status, WNOHANG) == child) return true;
    return in_sleep(child);
  });
  ASSERT_TRUE(waiting);
  if (WIFEXITED(status)) FAIL() << "ran as an ordinary instance: " << WEXITSTATUS(status);

  int listener = listen_raw();
  ASSERT_GE(listener, 0);
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  auto handoff = read_handoff(conn);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->args, (std::vector<std::string>{"/q", "pozno"}));
  ASSERT_TRUE(send_all(conn, "\x02"));
  char answer = 0;
  EXPECT_EQ(::recv(conn, &answer, 1, 0), 1);
  EXPECT_EQ(answer, kWaitingAnswer);
  ASSERT_TRUE(send_all(conn, "\x01"));
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(conn);
  ::close(listener);
  ::close(lock);
}

// A first copy in a process of its own, so that the test can stop it with SIGSTOP and end it
// while copies forked from the test still run. It serves its main thread until told otherwise and
// reports on a pipe, a line each: "R" once it listens, "H <args>" for each hand-off handled, "P"
// when a hand-off waits for its paused main thread, and each command once done.
class FirstCopyProcess {
 public:
  FirstCopyProcess(const std::function<FakeApp(std::function<void(std::vector<std::string>)>)>& build) {
    int control[2], events[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(events[0]);
      const int out = events[1];
      auto say = [out](const std::string& line) { (void)!::write(out, (line + "\n").data(), line.size() + 1); };
      FakeApp first = build([say](std::vector<std::string> args) {
        std::string line = "H";
        for (const auto& a : args) line += " " + a;
        say(line);
      });
      if (!first.app) std::_Exit(6);
      say("R");
      bool serving = true, ending = false, told = false;
      for (;;) {
        pollfd p{control[0], POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
          char c = 0;
          if (::read(control[0], &c, 1) != 1 || c == 'q') std::_Exit(0);
          if (c == 'p') serving = false;
          if (c == 'g') serving = true;
          if (c == 'e') {
            first.app.core_for_run()->run_exit_work(first.app);
            ending = true;
          }
          say(std::string(1, c));
        }
        if (serving && !ending) {
          first.backend->poll_watches();
          first.backend->run_posted();
        } else if (!told && first.backend->posted_count() > 0) {
          say("P");
          told = true;
        }
      }
    }
    ::close(control[0]);
    ::close(events[1]);
    control_ = control[1];
    events_ = events[0];
    ::fcntl(events_, F_SETFL, O_NONBLOCK);
  }
  ~FirstCopyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(control_);
    ::close(events_);
  }
  FirstCopyProcess(const FirstCopyProcess&) = delete;
  FirstCopyProcess& operator=(const FirstCopyProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a command ('p' pause, 'g' go on, 'e' the exit work) and waits until it is done.
  bool command(char c) {
    if (::write(control_, &c, 1) != 1) return false;
    return wait_for(std::string(1, c));
  }
  // Ends the process (its lock and sockets go with it).
  void end() {
    if (pid_ <= 0) return;
    (void)!::write(control_, "q", 1);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool wait_for(const std::string& line) {
    return qv_test::eventually(
        [&] {
          const auto& seen = lines();
          return std::find(seen.begin(), seen.end(), line) != seen.end();
        },
        std::chrono::seconds(60));
  }
  const std::vector<std::string>& lines() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(events_, buffer, sizeof buffer)) > 0;) pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
      lines_.push_back(pending_.substr(0, nl));
    return lines_;
  }
  std::vector<std::string> handled() {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind("H ", 0) == 0) out.push_back(l.substr(2));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1, events_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

// A holder that drops hand-offs because it is ending, and lets the lock go some seconds later
// (longer than a copy waits for a holder to listen): the copy that handed over waits for the
// lock, saying nothing, and goes on as the launcher.
TEST_F(SingleInstanceTest, HolderEndingWithoutAnswerLeavesTheLauncherToTheNewCopy) {
  constexpr auto kEndTakes = std::chrono::seconds(4);
  TempDir out;
  const fs::path err = out.path() / "err";
  {
    SCOPED_TRACE("a holder that closes the hand-off unanswered and stops listening");
    int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = listen_raw();
    ASSERT_GE(listener, 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The lock is the holder's, not this copy's: fork's copy of its descriptor goes.
      ::close(lock);
      ::close(listener);
      qv_test::set_args({"/q", "po-aktualizacji"});
      shell::AppBuilder builder;
      builder.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
      auto app = build_fake_app(std::move(builder), context());
      std::_Exit(app.app ? 7 : 6);
    }
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(read_handoff(conn));
    ::close(conn);
    ::close(listener);
    ::unlink(socket_path().c_str());
    std::this_thread::sleep_for(kEndTakes);
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "gave up waiting: " << status;
    ::close(lock);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);  // went on as the launcher
  }
  {
    SCOPED_TRACE("a first copy whose exit work has run");
    identifier_ = unique_identifier();
    FirstCopyProcess holder([&](auto on_handled) { return first_copy_reporting(std::move(on_handled)); });
    ASSERT_TRUE(holder.wait_for("R"));
    ASSERT_TRUE(holder.command('e'));
    TempDir cwd;
    pid_t child = start_second_copy({"/q", "po-aktualizacji"}, cwd.path(), err);
    std::this_thread::sleep_for(kEndTakes);
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "gave up waiting: " << status;
    holder.end();
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(qv_test::read_file(err), "");
    EXPECT_TRUE(holder.handled().empty());
  }
}

// Copies released at the same instant, with none running or with one ending (it lets the lock go
// some seconds later): exactly one goes on as a launcher, every other one hands over and ends
// with 0.
TEST_F(SingleInstanceTest, CopiesStartedTogetherGiveOneLauncher) {
  struct Case {
    const char* name;
    int groups;
    bool one_ending;
  };
  for (const Case& c : {Case{"none running", 10, false}, Case{"one ending", 1, true}}) {
    for (int copies : {2, 10}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(copies) + " copies");
      for (int group = 0; group < c.groups; ++group) {
        identifier_ = unique_identifier();
        std::optional<FirstCopyProcess> ending;
        if (c.one_ending) {
          ending.emplace([&](auto on_handled) { return first_copy_reporting(std::move(on_handled)); });
          ASSERT_TRUE(ending->wait_for("R"));
          ASSERT_TRUE(ending->command('e'));
        }
        int go[2], ran[2], stop[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(ran), 0);
        ASSERT_EQ(::pipe(stop), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < copies; ++i) {
          pid_t pid = ::fork();
          if (pid == 0) {
            ::close(go[1]);
            ::close(ran[0]);
            ::close(stop[1]);
            char ch;
            (void)::read(go[0], &ch, 1);  // released when the pipe closes
            qv_test::set_args({"/q", std::to_string(i)});
            shell::AppBuilder builder;
            builder.register_plugin(shell::init_single_instance([](const shell::AppHandle&, auto, auto) {}));
            auto app = build_fake_app(std::move(builder), context());
            if (!app.app) std::_Exit(6);
            // Runs as a launcher: serves hand-offs until the test is done with it.
            (void)::write(ran[1], "R", 1);
            pollfd p{stop[0], POLLIN, 0};
            while (::poll(&p, 1, 5) == 0) {
              app.backend->poll_watches();
              app.backend->run_posted();
            }
            std::_Exit(7);
          }
          pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(ran[1]);
        ::close(stop[0]);
        ::close(go[1]);
        if (ending) {
          std::this_thread::sleep_for(std::chrono::seconds(4));
          ending->end();
        }

        std::vector<int> statuses;
        std::vector<pid_t> left = pids;
        bool all_but_one = qv_test::eventually([&] {
          for (auto it = left.begin(); it != left.end();) {
            int status;
            if (::waitpid(*it, &status, WNOHANG) == *it) {
              statuses.push_back(status);
              it = left.erase(it);
            } else {
              ++it;
            }
          }
          return left.size() <= 1;
        });
        ::close(stop[1]);
        for (pid_t pid : left) {
          int status;
          ::waitpid(pid, &status, 0);
        }
        char buffer[64];
        ssize_t launchers = ::read(ran[0], buffer, sizeof buffer);
        ::close(ran[0]);
        EXPECT_TRUE(all_but_one);
        EXPECT_EQ(launchers, 1) << "group " << group;
        for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
  }
}

// Processes that keep connecting to the first copy, as this user or as another (uid 65534): each
// either closes every connection at once, or holds some open without a byte sent and opens a new
// one for each that the other side closes. The constructor returns once each has connected.
class Flood {
 public:
  struct Kind {
    std::string address;  // a path when it starts with "/", else an abstract name
    bool foreign;
    int processes;
    int held;  // 0: connect and close
  };
  explicit Flood(const std::vector<Kind>& kinds) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    int expected = 0;
    for (const Kind& k : kinds) {
      for (int i = 0; i < k.processes; ++i, ++expected) {
        pid_t pid = ::fork();
        if (pid == 0) {
          ::close(ready[0]);
          run(k, ready[1]);
        }
        pids_.push_back(pid);
      }
    }
    ::close(ready[1]);
    int seen = 0;
    char c;
    while (seen < expected && ::read(ready[0], &c, 1) == 1) ++seen;
    ::close(ready[0]);
    started_ = seen == expected;
  }
  ~Flood() { stop(); }
  bool started() const { return started_; }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  [[noreturn]] static void run(const Kind& k, int ready) {
    if (k.foreign && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof addr;
    if (k.address[0] == '/') {
      std::strcpy(addr.sun_path, k.address.c_str());
    } else {
      std::memcpy(addr.sun_path + 1, k.address.data(), k.address.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + k.address.size());
    }
    bool told = false;
    auto connect_one = [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return -1;
      }
      if (!told) told = ::write(ready, "c", 1) == 1;
      return fd;
    };
    std::vector<pollfd> held;
    for (;;) {
      if (k.held == 0) {
        if (int fd = connect_one(); fd >= 0) ::close(fd);
        continue;
      }
      while (static_cast<int>(held.size()) < k.held) {
        int fd = connect_one();
        if (fd < 0) break;
        held.push_back({fd, POLLIN, 0});
      }
      ::poll(held.data(), held.size(), 10);
      for (auto it = held.begin(); it != held.end();) {
        if (it->revents) {
          ::close(it->fd);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::vector<pid_t> pids_;
  bool started_ = false;
};

// Peers that connect and close as fast as they can, and peers that connect and say nothing, on
// both addresses (another user's on the abstract name, which is all it can reach): a real
// hand-off is still handled, and the exit work returns while they go on; the ending copy still
// closes new connections unanswered.
TEST_F(SingleInstanceTest, FloodOfPeersDelaysNeitherAHandoffNorTheExit) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  const std::string name = abstract_name();
  std::vector<Flood::Kind> kinds{{name, false, 3, 0}, {name, false, 1, 16}, {socket_path().string(), false, 1, 16}};
  if (::geteuid() == 0) {
    kinds.push_back({name, true, 4, 0});
    kinds.push_back({name, true, 1, 32});
  }
  Flood flood(kinds);
  ASSERT_TRUE(flood.started());

  TempDir cwd;
  int status = serve_until_exit(first, start_second_copy({"/q", "mimo-zalewu"}, cwd.path()));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q", "mimo-zalewu")));

  std::atomic<bool> exit_done{false};
  std::thread exit_work([&] {
    first.app.core_for_run()->run_exit_work(first.app);
    exit_done = true;
  });
  EXPECT_TRUE(qv_test::eventually([&] { return exit_done.load(); })) << "the exit work waits on the peers";
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  (void)send_all(fd, handoff_text("/", {"/q", "po-wyjsciu"}));
  EXPECT_TRUE(closed_unanswered(fd));
  ::close(fd);
  flood.stop();
  exit_work.join();
  first.backend->run_posted();
  EXPECT_EQ(received_->args.size(), 1u);
}

// Only a peer that answers the receipt, and so waits for the handling, has its hand-off handled:
// one that gave up before (closed, stopped sending, or never answered) is dropped unanswered.
TEST_F(SingleInstanceTest, OnlyAHandoffWhoseSenderWaitsIsHandled) {
  auto first = first_copy();
  ASSERT_TRUE(first.app);
  enum class After { Close, EndSending, CloseOnReceipt, AnswerOtherwise, NeverAnswer, Wait };
  struct Case {
    const char* name;
    After after;
  };
  for (const Case& c : {Case{"closes after its text", After::Close}, Case{"ends sending after its text", After::EndSending},
                        Case{"closes on the receipt", After::CloseOnReceipt},
                        Case{"answers the receipt with another byte", After::AnswerOtherwise},
                        Case{"never answers the receipt", After::NeverAnswer}, Case{"waits", After::Wait}}) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, handoff_text("/", {"/q", c.name})));
    if (c.after == After::Close) {
      ::close(fd);
      continue;
    }
    if (c.after == After::EndSending) {
      ::shutdown(fd, SHUT_WR);
      EXPECT_TRUE(closed_unanswered(fd));
      ::close(fd);
      continue;
    }
    if (c.after == After::Wait) {
      EXPECT_TRUE(answer_while_serving(first, fd));
      ::close(fd);
      continue;
    }
    char receipt = 0;
    ASSERT_TRUE(serve_until(first, [&] { return ::recv(fd, &receipt, 1, MSG_DONTWAIT) == 1; }));
    EXPECT_EQ(receipt, kReceivedAnswer);
    if (c.after == After::CloseOnReceipt) {
      ::close(fd);
      continue;
    }
    if (c.after == After::AnswerOtherwise) {
      ASSERT_TRUE(send_all(fd, "x"));
    }
    EXPECT_FALSE(answer_while_serving(first, fd));
    ::close(fd);
  }
  // Read after all of them: by now each has been dealt with.
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, handoff_text("/", {"/q", "ostatnia"})));
  EXPECT_TRUE(answer_while_serving(first, fd));
  ::close(fd);
  EXPECT_THAT(received_->args, ElementsAre(ElementsAre("/q", "waits"), ElementsAre("/q", "ostatnia")));
}

// A first copy stopped (SIGSTOP) for longer than a second copy waits for its receipt: that copy
// ends with 1, and when the first copy goes on it never handles its hand-off. A copy that had its
// receipt and answered it before the stop waits however long the first copy takes, and is handled.
TEST_F(SingleInstanceTest, SecondCopyStatusIsTheTruthAboutAStoppedFirstCopy) {
  FirstCopyProcess first([&](auto on_handled) { return first_copy_reporting(std::move(on_handled)); });
  ASSERT_TRUE(first.wait_for("R"));
  ASSERT_TRUE(first.command('p'));
  TempDir out, cwd;
  pid_t committed = start_second_copy({"/q", "zatwierdzona"}, cwd.path());
  ASSERT_TRUE(first.wait_for("P"));  // its answer is in: it waits for the paused main thread

  ::kill(first.pid(), SIGSTOP);
  pid_t gave_up = start_second_copy({"/q", "porzucona"}, cwd.path(), out.path() / "err");
  int status = -1;
  const bool ended = qv_test::eventually([&] { return ::waitpid(gave_up, &status, WNOHANG) == gave_up; },
                                         std::chrono::seconds(120));
  ::kill(first.pid(), SIGCONT);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(qv_test::read_file(out.path() / "err"),
            identifier_ + ": the running copy takes no hand-off: this start's command line is lost\n");
  EXPECT_EQ(::waitpid(committed, &status, WNOHANG), 0) << "the committed copy stopped waiting";

  ASSERT_TRUE(first.command('g'));
  ::waitpid(committed, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A later start is handled after the abandoned one would have been.
  pid_t later = start_second_copy({"/q", "pozniejsza"}, cwd.path());
  ::waitpid(later, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(first.handled(), ElementsAre("/q zatwierdzona", "/q pozniejsza"));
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

// One launcher for two starts, whatever state the folders are in.
class FolderStateTest : public RuntimeFolderTest {
 protected:
  // The first copy is built, the second hands over and ends with 0; else what went wrong.
  std::string two_starts() {
    auto first = first_copy();
    if (!first.app) return "first copy not built";
    TempDir cwd;
    int status = serve_until_exit(first, start_second_copy({"/q", "druga"}, cwd.path()));
    first.app.core_for_run()->run_exit_work(first.app);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "second copy's status " + std::to_string(status);
    if (received_->args != std::vector<std::vector<std::string>>{{"/q", "druga"}}) return "not handed over";
    return "";
  }

  // Runs two_starts in a child of its own mount namespace, with the folder read-only there.
  std::string two_starts_with_read_only(const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        std::_Exit(77);
      std::string result = two_starts();
      std::fprintf(stderr, "%s\n", result.c_str());
      std::_Exit(result.empty() ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "failed in the child";
  }
};

TEST_F(FolderStateTest, OneLauncherForTwoStarts) {
  const bool root = ::geteuid() == 0;
  TempDir deep;
  ::chmod(deep.path().c_str(), 0700);
  const fs::path too_long = deep.path() / std::string(120, 'k');
  struct Case {
    const char* name;
    bool needs_root;
    std::function<std::string()> run;
  };
  std::vector<Case> cases{
      {"directory at the socket path", false,
       [&] {
         fs::create_directory(socket_path());
         qv_test::write_file(socket_path() / "x", "x");
         return two_starts();
       }},
      {"empty directory at the socket path", false,
       [&] {
         fs::create_directory(socket_path());
         return two_starts();
       }},
      {"stale file at the socket path", false,
       [&] {
         qv_test::write_file(socket_path(), "x", 0600);
         return two_starts();
       }},
      {"directory at the lock path", false,
       [&] {
         fs::create_directory(lock_path());
         return two_starts();
       }},
      {"socket path too long for an address", false,
       [&] {
         fs::create_directory(too_long);
         ::chmod(too_long.c_str(), 0700);
         ScopedEnv env("XDG_RUNTIME_DIR", too_long.string());
         return two_starts();
       }},
      {"read-only runtime folder", true, [&] { return two_starts_with_read_only(runtime_.path()); }},
      {"read-only runtime folder with the lock file in it", true,
       [&] {
         qv_test::write_file(lock_path(), "", 0600);
         return two_starts_with_read_only(runtime_.path());
       }},
      {"no runtime folder, fallback planted by another user", true,
       [&] {
         ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
         ::mkdir(fallback().c_str(), 0700);
         if (::chown(fallback().c_str(), 65534, 65534) != 0) return std::string("chown");
         return two_starts();
       }},
      {"runtime folder open to others, fallback planted by another user", true,
       [&] {
         ::chmod(runtime_.path().c_str(), 0755);
         ::mkdir(fallback().c_str(), 0777);
         if (::chown(fallback().c_str(), 65534, 65534) != 0) return std::string("chown");
         return two_starts();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    identifier_ = unique_identifier();
    received_ = std::make_shared<Received>();
    ::chmod(runtime_.path().c_str(), 0700);
    const std::string result = c.run();
    if (result == "skip") continue;
    EXPECT_EQ(result, "");
    TearDown();
  }
}

// A socket of another user (uid 65534) under the names the launcher uses: it counts the
// connections and bytes that reach it.
class Squatter {
 public:
  // bind_to: an abstract name, or a path when it starts with "/".
  explicit Squatter(const std::string& bind_to) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socklen_t len = sizeof addr;
      if (bind_to[0] == '/') {
        std::strcpy(addr.sun_path, bind_to.c_str());
      } else {
        std::memcpy(addr.sun_path + 1, bind_to.data(), bind_to.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bind_to.size());
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) std::_Exit(4);
      if (bind_to[0] == '/') ::chmod(bind_to.c_str(), 0777);
      (void)!::write(ready[1], "r", 1);
      long connections = 0, bytes = 0;
      std::vector<int> conns;
      for (;;) {
        std::vector<pollfd> fds{{stop[0], POLLIN, 0}, {fd, POLLIN, 0}};
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        ::poll(fds.data(), fds.size(), -1);
        if (fds[0].revents) break;
        if (fds[1].revents) {
          conns.push_back(::accept(fd, nullptr, nullptr));
          ++connections;
        }
        char buffer[4096];
        for (std::size_t i = 2; i < fds.size(); ++i)
          if (fds[i].revents) {
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) bytes += n;
          }
      }
      std::string result = std::to_string(connections) + " " + std::to_string(bytes);
      (void)!::write(ready[1], result.data(), result.size());
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    result_ = ready[0];
    stop_ = stop[1];
    char c;
    listening_ = ::read(result_, &c, 1) == 1;
  }
  bool listening() const { return listening_; }
  // Stops it: "<connections> <bytes>".
  std::string finish() {
    ::close(stop_);
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(result_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(result_);
    ::waitpid(pid_, nullptr, 0);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int result_ = -1, stop_ = -1;
  bool listening_ = false;
};

TEST_F(FolderStateTest, NoByteReachesAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  {
    SCOPED_TRACE("fallback folder planted, with a socket in it");
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    ::mkdir(fallback().c_str(), 0777);
    ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
    ::chmod(fallback().c_str(), 0777);
    Squatter squatter((fallback() / (identifier_ + "-sic")).string());
    ASSERT_TRUE(squatter.listening());
    EXPECT_EQ(two_starts(), "");
    EXPECT_EQ(squatter.finish(), "0 0");
    TearDown();
  }
  {
    SCOPED_TRACE("abstract name taken first");
    identifier_ = unique_identifier();
    received_ = std::make_shared<Received>();
    Squatter squatter(abstract_name());
    ASSERT_TRUE(squatter.listening());
    EXPECT_EQ(two_starts(), "");
    EXPECT_EQ(squatter.finish(), "0 0");
  }
  {
    // The holder of the lock does not listen; the name answers, from another user: nothing is
    // sent there, and this copy runs on its own, saying why.
    SCOPED_TRACE("lock held, abstract name taken, nobody of ours listening");
    identifier_ = unique_identifier();
    int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    Squatter squatter(abstract_name());
    ASSERT_TRUE(squatter.listening());
    TempDir out, cwd;
    pid_t child = start_second_copy({"/q", "quorvanta-launcher://zaloguj?kod=" + kCode}, cwd.path(),
                                    out.path() / "err");
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(qv_test::read_file(out.path() / "err"),
              identifier_ + ": a copy holds the lock but does not answer: this copy runs on its own\n");
    const std::string seen = squatter.finish();
    EXPECT_THAT(seen, ::testing::EndsWith(" 0"));
    ::close(lock);
  }
}

}  // namespace
