#include "platform/files.h"
#include "platform/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using platform::io_error_text;

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static platform::Expected<void> write(const fs::path& p, std::string_view data) {
    return platform::write_file(p, data.data(), data.size());
  }

  fs::path dir_;
};

TEST(IoErrorText, SystemMessageWithNumber) {
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

TEST_F(TempDir, WriteFileCreatesTruncatesAndSetsProgramMode) {
  const auto file = dir_ / "program.new";
  ASSERT_TRUE(write(file, std::string(100000, 'a')).has_value());
  ASSERT_TRUE(write(file, "short\0bytes"sv).has_value());
  EXPECT_EQ(read(file), "short\0bytes"s);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Mode bits are set only when the file is created; it was created by the first write.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  ASSERT_TRUE(write(dir_ / "empty", "").has_value());
  EXPECT_TRUE(platform::file_exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(TempDir, WriteFileErrors) {
  // Root ignores permissions, so the failures come from the paths themselves.
  auto missing_dir = write(dir_ / "no-such-dir" / "file", "x");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(missing_dir.error().code, std::errc::no_such_file_or_directory);
  auto is_dir = write(dir_, "x");
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().text, "Is a directory (os error 21)");
  EXPECT_EQ(is_dir.error().code, std::errc::is_a_directory);
  if (fs::exists("/dev/full")) {  // a write that fails after the open succeeded
    auto full = write("/dev/full", "x");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(full.error().code, std::errc::no_space_on_device);
  }
  // An error that no system call gave has no number.
  auto none = platform::spawn({"", {}}, platform::Wait::No);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().code);
}

TEST_F(TempDir, RenameReplacesTheTarget) {
  ASSERT_TRUE(write(dir_ / "a", "new").has_value());
  ASSERT_TRUE(write(dir_ / "b", "old").has_value());
  ASSERT_TRUE(platform::rename_file(dir_ / "a", dir_ / "b").has_value());
  EXPECT_FALSE(platform::file_exists(dir_ / "a"));
  EXPECT_EQ(read(dir_ / "b"), "new");

  auto missing = platform::rename_file(dir_ / "a", dir_ / "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// Both names stand for a whole file throughout; a swap with a missing name changes nothing.
TEST_F(TempDir, ExchangeSwapsTwoNames) {
  ASSERT_TRUE(write(dir_ / "a", "first").has_value());
  ASSERT_TRUE(write(dir_ / "b", "second").has_value());
  ASSERT_TRUE(platform::exchange_files(dir_ / "a", dir_ / "b").has_value());
  EXPECT_EQ(read(dir_ / "a"), "second");
  EXPECT_EQ(read(dir_ / "b"), "first");

  auto missing = platform::exchange_files(dir_ / "a", dir_ / "c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(dir_ / "a"), "second");
  EXPECT_FALSE(platform::file_exists(dir_ / "c"));
}

TEST_F(TempDir, RemoveFileAndFileExists) {
  ASSERT_TRUE(write(dir_ / "f", "x").has_value());
  EXPECT_TRUE(platform::file_exists(dir_ / "f"));
  EXPECT_TRUE(platform::file_exists(dir_));
  ASSERT_TRUE(platform::remove_file(dir_ / "f").has_value());
  EXPECT_FALSE(platform::file_exists(dir_ / "f"));

  auto again = platform::remove_file(dir_ / "f");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "No such file or directory (os error 2)");
  fs::create_directory(dir_ / "d");
  EXPECT_FALSE(platform::remove_file(dir_ / "d").has_value());  // files only
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_FALSE(platform::file_exists(dir_ / "dangling"));
}

// Whatever is at the name of a new program file beforehand is neither written through nor kept,
// and nothing there can make the write wait.
TEST_F(TempDir, NewProgramFileIsAlwaysAFreshFile) {
  using Writer = std::function<platform::Expected<void>(const fs::path&, std::string_view)>;
  const std::pair<const char*, Writer> writers[] = {
      {"write_new_program_file",
       [](const fs::path& p, std::string_view b) { return platform::write_new_program_file(p, b.data(), b.size()); }},
      {"an unnamed file linked at the end",
       [](const fs::path& p, std::string_view b) -> platform::Expected<void> {
         auto file = platform::UnnamedFile::create(p.parent_path());
         if (!file) return platform::unexpected(file.error());
         if (auto ok = file->write({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}); !ok) return ok;
         return file->link_as_program_file(p);
       }},
  };
  for (const auto& [writer_name, writer] : writers) {
  SCOPED_TRACE(writer_name);
  const auto outside = dir_ / "outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;  // empty: written
  } cases[] = {
      {"nothing there", [](const fs::path&) {}, ""},
      {"a symlink to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); }, ""},
      {"a dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }, ""},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ""},
      {"a 0644 file", [](const fs::path& p) { std::ofstream(p) << "old bytes, longer than the new ones"; ::chmod(p.c_str(), 0644); }, ""},
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "Is a directory (os error 21)"},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "program.new";
    std::ofstream(outside) << "outside";
    c.plant(file);
    auto written = writer(file, "#!/bin/sh\n");
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error().text;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(read(file), "#!/bin/sh\n");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text, c.error);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_EQ(read(outside), "outside");
    // Nothing left under another name, whatever the outcome.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"outside", "program.new"}));
    fs::remove_all(file);
  }
  ::umask(mask);
  }
}

TEST_F(TempDir, UnnamedFileNeverLinkedLeavesNothing) {
  {
    auto file = platform::UnnamedFile::create(dir_);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    ASSERT_TRUE(file->write(std::vector<std::uint8_t>(100000, 7)).has_value());
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  auto nowhere = platform::UnnamedFile::create(dir_ / "missing");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().text, "No such file or directory (os error 2)");
}

// A write that fails part way (here: past the file size limit, as on a full disk) leaves no file
// of its own: the path keeps what it held, and no temporary name is left.
TEST_F(TempDir, NewProgramFileThatCannotBeWrittenWholeIsRemoved) {
  const auto file = dir_ / "program.new";
  const std::string bytes(1 << 20, 'x');
  for (const char* before : {"", "an older download"}) {
    SCOPED_TRACE(before);
    if (*before) std::ofstream(file) << before;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto written = platform::write_new_program_file(file, bytes.data(), bytes.size());
      const bool as_expected = !written && written.error().text == "File too large (os error 27)";
      ::_exit(as_expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (*before) {
      EXPECT_EQ(read(file), before);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    } else {
      EXPECT_TRUE(fs::is_empty(dir_));
    }
  }
}

// Run by the next test under strace, with one system call made to fail.
TEST_F(TempDir, DISABLED_NewProgramFileUnderStrace) {
  const char* target = std::getenv("QV_TARGET");
  const char* error = std::getenv("QV_ERROR");
  ASSERT_TRUE(target && error);
  auto written = platform::write_new_program_file(target, "#!/bin/sh\n", 10);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, error);
}

// A flush, mode or rename that fails after the bytes were written leaves no file at all, under
// either name.
TEST_F(TempDir, NewProgramFileFailingAtTheEndLeavesNothing) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const struct {
    const char* call;
    const char* injected;
    const char* text;
  } cases[] = {
      {"fsync", "EIO", "Input/output error (os error 5)"},
      {"fchmod", "EPERM", "Operation not permitted (os error 1)"},
      {"rename", "EXDEV", "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // LeakSanitizer cannot run under a tracer; the sanitizer build's child goes without it.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 QV_TARGET='" + (dir_ / "program.new").string() +
                                "' QV_ERROR='" + c.text + "' strace -qq -f -o /dev/null -e trace=" + c.call +
                                " -e inject=" + c.call + ":error=" + c.injected + " /proc/" +
                                std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=TempDir.DISABLED_NewProgramFileUnderStrace >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// The child reports through a named pipe it opens by path (it inherits no descriptor but the
// standard streams): the read ends when the child closes it, so there is no waiting on time.
class Spawn : public TempDir {
 protected:
  std::string run_and_read(const std::vector<std::string>& args, int extra_fd = -1,
                           const std::filesystem::path& program = "/bin/sh") {
    const std::string fifo = (dir_ / "out").string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> full = args;
    for (auto& a : full) {
      for (auto pos = a.find("@OUT@"); pos != std::string::npos; pos = a.find("@OUT@"))
        a.replace(pos, 5, fifo);
      for (auto pos = a.find("@EXTRA@"); pos != std::string::npos; pos = a.find("@EXTRA@"))
        a.replace(pos, 7, std::to_string(extra_fd));
    }
    full.insert(full.begin(), program.string());
    auto started = platform::spawn({program, full}, platform::Wait::No);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
    if (!started) return "";
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buf[256];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    ::unlink(fifo.c_str());
    return out;
  }
};

TEST_F(Spawn, ChildInheritsDirectoryEnvironmentAndArguments) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  ::setenv("QV_SPAWN_TEST", "value with spaces", 1);
  const std::string out = run_and_read(
      {"-c", R"(printf '%s|%s|%s|%s' "$0" "$1" "$PWD" "$QV_SPAWN_TEST" >@OUT@)", "first arg", "$HOME"});
  fs::current_path(cwd);
  ::unsetenv("QV_SPAWN_TEST");
  // No shell reads the arguments: "$HOME" arrives as written.
  EXPECT_EQ(out, "first arg|$HOME|" + fs::canonical(dir_).string() + "|value with spaces");
}

TEST_F(Spawn, OnlyTheStandardStreamsAreInherited) {
  for (int flags : {O_RDONLY | O_CLOEXEC, O_RDONLY}) {
    const int fd = ::open("/dev/null", flags);
    ASSERT_GE(fd, 0);
    const std::string out =
        run_and_read({"-c", R"(if { true <&@EXTRA@; } 2>/dev/null; then echo open; else echo closed; fi >@OUT@)"}, fd);
    ::close(fd);
    EXPECT_EQ(out, "closed\n") << "flags " << flags;
  }
}

TEST_F(Spawn, ChildStartsWithNoBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // The child reads its own mask and does nothing else: a shell blocks signals around its own
  // forks, so its mask read from another process is sometimes not the one it started with.
  const std::string out = run_and_read({"-n", "/^SigBlk:/w @OUT@", "/proc/self/status"}, -1, "/bin/sed");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

TEST_F(Spawn, StartErrors) {
  auto missing = platform::spawn({dir_ / "missing", {(dir_ / "missing").string()}}, platform::Wait::No);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
  ::chmod((dir_ / "plain").c_str(), 0644);
  auto not_executable = platform::spawn({dir_ / "plain", {(dir_ / "plain").string()}}, platform::Wait::No);
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error().text, "Permission denied (os error 13)");
}

// A program file just written may still be open for writing in a process that another thread
// forked meanwhile (a library starting a helper), until that process execs or ends.
TEST_F(Spawn, AProgramStillOpenForWritingStartsOnceLetGo) {
  const auto program = dir_ / "fresh";
  const std::string script = "#!/bin/sh\nexit 7\n";
  auto held_for_writing = [&] {
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    return fd;
  };
  platform::SpawnRequest request{program, {program.string()}};
  request.limit = std::chrono::seconds(30);

  const int briefly = held_for_writing();
  auto let_go = std::async(std::launch::async, [briefly] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(briefly);
  });
  auto status = platform::spawn(request, platform::Wait::WithinLimit);
  let_go.get();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(*status, std::optional<int>(7));

  // Held for good: the start fails with the system's error.
  const int for_good = held_for_writing();
  auto busy = platform::spawn(request, platform::Wait::WithinLimit);
  ::close(for_good);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, std::error_code(ETXTBSY, std::system_category()));
}

TEST(CommandLine, KeepsBytesAsGiven) {
  std::string a0 = "/opt/launcher", a1 = "--po-aktualizacji", a2 = "\xFF\xFE not UTF-8", a3 = "";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  platform::set_command_line_args(4, argv);
  EXPECT_EQ(platform::command_line_args(), (std::vector<std::string>{a0, a1, a2, a3}));
}

}  // namespace
