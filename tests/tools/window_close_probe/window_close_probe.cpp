// window-close-probe <milliseconds> [Qt's own arguments]: the program's window, closed through its
// close event after that many milliseconds.

#include <QApplication>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/window/qt_translations.h"
#include "app/window/window_main.h"

int main(int argc, char** argv) {
  // Qt takes its own arguments out of argv first.
  QApplication application(argc, argv);
  int after = 0;
  const char* const end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
  if (!end || std::from_chars(argv[1], end, after).ptr != end || after <= 0) {
    std::fprintf(stderr, "usage: window-close-probe <milliseconds> [Qt's own arguments]\n");
    return 2;
  }
  app::install_qt_russian(application);
  return app::run_window(application, std::chrono::milliseconds(after));
}
