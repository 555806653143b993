#pragma once
// Files and processes: the few operations the launcher needs, with display texts for errors.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/expected.h"

namespace platform {

// The system's message for the error, e.g. "Permission denied (os error 13)".
std::string io_error_text(const std::error_code& error);

Expected<void> remove_file(const std::filesystem::path& path);
Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates or truncates, writes all bytes.
Expected<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size);
// Whether the metadata of the path can be read.
bool file_exists(const std::filesystem::path& path);

// Starts a program with the arguments (argv[0] is the program path), inheriting the working
// directory, environment and standard streams; does not wait for it.
Expected<void> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// The process's arguments, argv[0] first, as captured at start by set_command_line_args.
const std::vector<std::string>& command_line_args();
void set_command_line_args(int argc, char** argv);

}  // namespace platform
