/*
 * Creates the Qt application, installs the Russian catalogue, then runs the window.
 */
#include <QApplication>

#include "app/window/qt_translations.h"
#include "app/window/window_main.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  app::install_qt_russian(application);
  return app::run_window(application);
}
