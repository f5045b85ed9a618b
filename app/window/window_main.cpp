#include "app/window/window_main.h"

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
#include "app/window/transcriber_app.h"

namespace app {

int run_window(QApplication& application, std::optional<std::chrono::milliseconds> close_after) {
  const QString title = qt_text(APP_NAME);
  std::unique_ptr<TranscriberApp> window;
  try {
    window = std::make_unique<TranscriberApp>();
  } catch (const std::exception& failure) {
    // Typically the data folder that cannot be created: the box names it and the reason.
    const std::string reason = folder_failure_text(failure);
    std::cerr << APP_NAME << ": " << reason << std::endl;
    QMessageBox::critical(nullptr, title,
                          QStringLiteral("Не удалось запустить программу:\n") + qt_text(reason));
    return 1;
  }
  window->show();
  if (close_after) QTimer::singleShot(*close_after, window.get(), &QWidget::close);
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

}  // namespace app
