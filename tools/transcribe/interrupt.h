#pragma once
// Ctrl+C for the command-line tool. The first one (SIGINT or SIGTERM; on Windows Ctrl+C,
// Ctrl+Break or closing the console) only sets a flag: the running job stops through its abort
// hook, files being written are finished, and the main thread ends the program with exit code
// 130. A second one ends the program at once, after removing the temporary files of the writes
// under way.

#include <atomic>

namespace tools {

inline constexpr int kInterruptedExitCode = 130;

// Installs the handlers; call once, early in main.
void install_interrupt_handlers();

// Set by the first interrupt; the job's abort flag.
std::atomic<bool>& interrupt_requested();

// Tells a console that is being closed (Windows) that the main thread has cleaned up, so the
// system may end the process now.
void interrupt_cleanup_done();

}  // namespace tools
