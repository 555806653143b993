/*
 * Tests the opener plugin through an app built with only that plugin. A script placed first on
 * PATH as xdg-open records exactly what it was given, and an empty PATH checks that a missing
 * handler is reported as an error.
 */
#include <gtest/gtest.h>

#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using qv_test::ScopedEnv;
using qv_test::TempDir;

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder builder;
    builder.register_plugin(shell::init_opener());
    fake_ = shell::testing::build_fake_app(std::move(builder));
    ASSERT_TRUE(fake_.app);
  }
  // Looks up the Opener state of the app built in SetUp, so it is valid only after SetUp has
  // succeeded.
  shell::Opener& opener() { return fake_.app.get_state<shell::Opener>(); }

  shell::testing::FakeApp fake_;
};

TEST_F(OpenerTest, HandsTheAddressToXdgOpenWithoutAShell) {
  TempDir bin;
  fs::path record = bin.path() / "record";
  // Records the argument count, each argument, and where standard input comes from.
  qv_test::write_file(bin.path() / "xdg-open",
                      "#!/bin/sh\n"
                      "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; readlink /proc/self/fd/0; }"
                      " > \"" + record.string() + ".tmp\"\n"
                      "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n",
                      0755);
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  // The address is full of shell metacharacters; a shell would split or expand it, so one argument
  // equal to the whole address shows that no shell was involved.
  const std::string url = "https://example.com/a?b=c&d=$(touch${IFS}x)';`id`\"#f";
  auto ok = opener().open_externally(url);
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_TRUE(qv_test::eventually([&] { return fs::exists(record); }));
  // The record must show exactly one argument equal to the address and standard input reading from
  // /dev/null.
  EXPECT_EQ(qv_test::read_file(record), "1\n" + url + "\n/dev/null\n");
}

TEST_F(OpenerTest, MissingHandlerIsAnError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(opener().open_externally("https://example.com/"));
}

}  // namespace
