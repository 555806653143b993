#pragma once
// SIGTERM, SIGINT and SIGHUP: the requests from outside (a session ending, a terminal, a service
// manager) to end the program, taken for the whole process from the first line of main.
#include <functional>

#include "platform/expected.h"

namespace platform {

// Takes the three signals from now on; one that was ignored when the process started (nohup)
// stays ignored. Until a handler is set with on_exit_signal, an exit signal ends the process at
// once with status 0: nothing of it needs saving yet. Called again, it does nothing. A failure
// leaves the signals as they were.
Expected<void> take_exit_signals();

// The same taking, for the moment before main: an exit signal ends the process at once with
// status 0 until take_exit_signals takes over. Async-signal-safe calls only, so that it can run
// before the libraries' own initialisers (the program's pre-initialisation array).
void take_exit_signals_before_main();

// From now on the first exit signal calls handler, once, on a thread of its own (not in the
// signal's context); every later one is taken and dropped, so that nothing interrupts the end
// the handler begins. Takes the signals first when that has not been done. Any thread.
void on_exit_signal(std::function<void()> handler);

}  // namespace platform
