#pragma once
// Processes: this one's arguments and environment, and the start of another program.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace platform {

// the folders of path_value (an empty entry is the working folder); a name with a '/' is taken as is.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);
// The calling thread's copy of the environment, for a child started later from another thread.
std::vector<std::string> environment_copy();

// What the child's standard streams are.
enum class ChildStreams {
  Inherited,
  NoInput,   // input from /dev/null
  Silenced,  // input, output and error on /dev/null: a helper that must not speak for us
};
enum class Wait {
  // A thread of ours collects the exit status, so no zombie stays; the caller goes on at once.
  No,
  // Waits at most the limit for the exit status; the child gets a process group of its own, killed
  // whole when the time runs out.
  WithinLimit,
};
struct SpawnRequest {
  // A name without a '/' is looked up on PATH.
  std::filesystem::path program;
  // argv[0] first; passed as they are, no shell in between.
  std::vector<std::string> argv;
  ChildStreams streams = ChildStreams::Inherited;
  // This process's environment when none is given.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds limit{0};  // for Wait::WithinLimit
  // Asked after each wait for a busy program file: yes gives up the start with ECANCELED.
  std::function<bool()> abandon;
};
// Starts a program with the working directory of this process, only the standard streams among
// its descriptors, an empty signal mask and every signal at its default. With Wait::WithinLimit,
// the exit status (-1 when it did not exit normally), or nothing when the time ran out; with
// Wait::No, nothing. A program file open for writing somewhere is waited for, a little, while
// abandon does not say otherwise. A failed start gives the system's text alone.
Expected<std::optional<int>> spawn(const SpawnRequest& request, Wait wait);

// The process's arguments, argv[0] first, as captured at start by set_command_line_args.
const std::vector<std::string>& command_line_args();
void set_command_line_args(int argc, char** argv);

// The program file this process runs: the path the system reports, canonical where it can be
// made so and as reported where not. Fails when the system cannot tell it, and when the file at
// that path is no longer the one running (deleted, or replaced under the process). Worked out
// anew at each call.
Expected<std::filesystem::path> current_program_path();

}  // namespace platform
