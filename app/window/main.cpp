#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "app/recognition/constants.h"
#include "app/recognition/transcribe_worker.h"
#include "app/window/qt_text.h"
#include "app/window/transcriber_app.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString title = app::qt_text(app::APP_NAME);
  int status = 0;
  {
    std::unique_ptr<app::TranscriberApp> window;
    try {
      window = std::make_unique<app::TranscriberApp>();
    } catch (const std::exception& failure) {
      std::cerr << app::APP_NAME << ": " << failure.what() << std::endl;
      QMessageBox::critical(
          nullptr, title,
          QStringLiteral("Не удалось запустить программу:\n") + QString::fromUtf8(failure.what()));
      return 1;
    }
    window->show();
    status = application.exec();
  }
  // A recognition job still running is abandoned, not awaited. Ending the process here, before
  // libraries and static objects are torn down, keeps that job from running into freed state.
  if (app::running_detached_jobs() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
