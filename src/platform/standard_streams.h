#pragma once
// Descriptors 0, 1 and 2 of a process started with some of them closed.

namespace platform {

// Opens /dev/null on each of the standard descriptors that is closed, so that no file or socket
// the program opens later takes its number and receives what is meant for that stream. First
// thing in main, before anything opens a file.
void open_missing_standard_streams();

}  // namespace platform
