#pragma once
// The program's life once Qt is up: the main window, or the box saying why it could not start.

#include <chrono>
#include <optional>

class QApplication;

namespace app {

// Opens the main window and runs `application` until the window is closed; returns the status for
// the process to end with (1 when the window could not be made). `close_after` closes the window
// through its close event after that time, as a user closes it: the program itself never passes
// it, the probe that starts the window many times in the tests does.
int run_window(QApplication& application,
               std::optional<std::chrono::milliseconds> close_after = std::nullopt);

}  // namespace app
