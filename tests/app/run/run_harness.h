#pragma once
// The run controller on its own: a recorded view instead of the window, scripted dialogs, a
// scripted recognizer, a fresh data folder, a hand-driven clock, and jobs on real threads that
// run only when the test lets them.

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run/run_controller.h"
#include "gated_jobs.h"
#include "scripted_recognizer.h"
#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"

namespace zt::test {

// What the window would show, with the window's initial texts.
class RecordedView : public app::RunView {
 public:
  std::string file = "Файл не выбран";
  std::string status = "Выберите видео или аудио";
  std::string stats;
  std::string progress_text = "0%";
  int progress = 0;
  std::string preview;
  app::ButtonStates states{true, false, false};
  std::string selected_language = "ru";

  void show_file(const std::string& text) override { file = text; }
  void show_status(const std::string& text) override { status = text; }
  void show_stats(const std::string& text) override { stats = text; }
  void show_progress_text(const std::string& text) override { progress_text = text; }
  void set_progress(int percent) override { progress = percent; }
  void set_preview(const std::string& text) override { preview = text; }
  app::ButtonStates buttons() const override { return states; }
  void set_buttons(const app::ButtonStates& next) override { states = next; }
  std::string language() const override { return selected_language; }
};

class ScriptedRunDialogs : public app::RunDialogs {
 public:
  struct Shown {
    std::string kind;  // "open_file" or "error"
    std::string title;
    std::string text;  // the message; for open_file the filters as "name: patterns" joined by ";;"
  };

  // Answers, consumed in order; a dialog without a queued answer counts as cancelled.
  std::deque<std::optional<std::string>> open_file_answers;
  std::vector<Shown> shown;

  std::optional<std::string> open_file(const std::string& title,
                                       std::span<const app::FileFilter> filters) override {
    std::string text;
    for (const app::FileFilter& filter : filters) {
      if (!text.empty()) text += ";;";
      text += std::string(filter.name) + ": " + std::string(filter.patterns);
    }
    shown.push_back({"open_file", title, text});
    if (open_file_answers.empty()) return std::nullopt;
    std::optional<std::string> answer = open_file_answers.front();
    open_file_answers.pop_front();
    return answer;
  }
  void error(const std::string& title, const std::string& text) override {
    shown.push_back({"error", title, text});
  }

  std::vector<Shown> of_kind(const std::string& kind) const {
    std::vector<Shown> result;
    for (const Shown& dialog : shown) {
      if (dialog.kind == kind) result.push_back(dialog);
    }
    return result;
  }
};

class RunHarness {
 public:
  RunHarness() : script(std::make_shared<RecognizerScript>()) { data_dir = folder.path() / "data"; }

  // Creates the controller; call after preparing the script if a test needs to.
  app::RunController& open() {
    app::RunEnvironment environment;
    environment.data_dir = [dir = data_dir] {
      std::filesystem::create_directories(dir);
      return dir;
    };
    environment.backend = scripted_backend(script);
    environment.monotonic_seconds = [this] { return now; };
    environment.start_job = jobs.starter();
    controller = std::make_unique<app::RunController>(state, view, dialogs, dictionary,
                                                      std::move(environment));
    return *controller;
  }

  // A media file that exists (its content does not matter to the scripted recognizer).
  std::filesystem::path make_media(const std::string& name = "lecture.mp4") {
    const std::filesystem::path file = folder.path() / name;
    std::ofstream(file, std::ios::binary) << "media";
    return file;
  }

  // Chooses `file` through the open-file dialog.
  void choose(const std::filesystem::path& file) {
    dialogs.open_file_answers.push_back(transcriber_core::path_to_utf8(file));
    controller->choose_file();
  }

  app::test::TempFolder folder;
  std::filesystem::path data_dir;
  std::shared_ptr<RecognizerScript> script;
  std::shared_ptr<app::CorrectionDictionary> dictionary =
      std::make_shared<app::CorrectionDictionary>();
  double now = 1000.0;
  GatedJobs jobs;
  RecordedView view;
  ScriptedRunDialogs dialogs;
  app::RunState state;
  // Last, so that its job is stopped before the rest goes.
  std::unique_ptr<app::RunController> controller;
};

}  // namespace zt::test
