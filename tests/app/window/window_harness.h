#pragma once
// Builds the real main window for a test: offscreen Qt, scripted dialogs, a scripted recognizer,
// a fresh data folder, a hand-driven clock, and jobs on real threads that run only when the test
// lets them.

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window/transcriber_app.h"
#include "gated_jobs.h"
#include "scripted_dialogs.h"
#include "scripted_recognizer.h"
#include "temp_folder.h"
#include "window_inside.h"

namespace zt::test {

// The one QApplication of the test process (offscreen unless a platform is forced).
inline QApplication& qt_application() {
  static QApplication* application = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zt-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

class WindowHarness {
 public:
  WindowHarness() : script(std::make_shared<RecognizerScript>()) {
    qt_application();
    data_dir = folder.path() / "data";
  }

  // Creates the window; call after preparing the data folder or the script if a test needs to.
  app::test::WindowInside& open() {
    app::AppEnvironment environment;
    environment.data_dir = [dir = data_dir] {
      std::filesystem::create_directories(dir);
      return dir;
    };
    auto scripted = std::make_unique<ScriptedDialogs>();
    dialogs = scripted.get();
    environment.dialogs = std::move(scripted);
    environment.backend = scripted_backend(script);
    environment.monotonic_seconds = [this] { return now; };
    environment.start_job = jobs.starter();
    window = std::make_unique<app::TranscriberApp>(std::move(environment));
    inside = std::make_unique<app::test::WindowInside>(*window);
    return *inside;
  }

  // A media file that exists (its content does not matter to the scripted recognizer).
  std::filesystem::path make_media(const std::string& name = "lecture.mp4") {
    const std::filesystem::path file = folder.path() / name;
    std::ofstream(file, std::ios::binary) << "media";
    return file;
  }

  // Chooses `file` through the open-file dialog.
  void choose(const std::filesystem::path& file) {
    dialogs->open_file_answers.push_back(QString::fromStdU16String(file.u16string()));
    inside->_choose_file();
  }

  app::test::TempFolder folder;
  std::filesystem::path data_dir;
  std::shared_ptr<RecognizerScript> script;
  double now = 1000.0;
  GatedJobs jobs;
  ScriptedDialogs* dialogs = nullptr;
  std::unique_ptr<app::TranscriberApp> window;
  std::unique_ptr<app::test::WindowInside> inside;
};

}  // namespace zt::test
