#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "app/recognition/constants.h"
#include "app/storage/storage_paths.h"
#include "app/window/qt_text.h"
#include "app/window/qt_translations.h"
#include "app/window/transcriber_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  app::install_qt_russian(application);
  const QString title = app::qt_text(app::APP_NAME);
  std::unique_ptr<app::TranscriberApp> window;
  try {
    window = std::make_unique<app::TranscriberApp>();
  } catch (const std::exception& failure) {
    // Typically the data folder that cannot be created: the box names it and the reason.
    const std::string reason = app::folder_failure_text(failure);
    std::cerr << app::APP_NAME << ": " << reason << std::endl;
    QMessageBox::critical(
        nullptr, title, QStringLiteral("Не удалось запустить программу:\n") + app::qt_text(reason));
    return 1;
  }
  window->show();
  // For the tests that start the program many times and must end it as a user does: through the
  // window's close event, never by killing it.
  if (const int after = qEnvironmentVariableIntValue("ZT_TEST_CLOSE_AFTER_MS"); after > 0)
    QTimer::singleShot(after, window.get(), &QWidget::close);
  const int status = application.exec();
  // Closing the window asked the job to stop and waited for it a while. A job that has not ended
  // by then is abandoned, not awaited: ending the process here, before the window, the libraries
  // and static objects are torn down, keeps it from running into freed state.
  if (window->job_running()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
