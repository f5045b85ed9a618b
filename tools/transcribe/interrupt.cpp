#include "tools/transcribe/interrupt.h"

#include "app/storage/file_io.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <unistd.h>
#endif

namespace tools {
namespace {

// Lock-free, so reading and setting it from a signal handler is safe.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#ifdef _WIN32
HANDLE cleanup_done = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (requested.exchange(true)) {
        app::remove_unfinished_temporaries();
        TerminateProcess(GetCurrentProcess(), kInterruptedExitCode);
      }
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this handler returns (or after the system's grace of about five
      // seconds): give the main thread the time to stop the job and finish its files.
      requested = true;
      if (cleanup_done != nullptr) WaitForSingleObject(cleanup_done, 4500);
      app::remove_unfinished_temporaries();
      return TRUE;
    default:
      return FALSE;
  }
}
#else
void on_signal(int) {
  if (requested.exchange(true)) {
    app::remove_unfinished_temporaries();
    _exit(kInterruptedExitCode);
  }
}
#endif

}  // namespace

void install_interrupt_handlers() {
#ifdef _WIN32
  cleanup_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

std::atomic<bool>& interrupt_requested() {
  return requested;
}

void interrupt_cleanup_done() {
#ifdef _WIN32
  if (cleanup_done != nullptr) SetEvent(cleanup_done);
#endif
}

}  // namespace tools
