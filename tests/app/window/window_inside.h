#pragma once
// The main window's private parts for the tests that look at them and run its commands directly:
// the window befriends this struct, and the program never uses it.

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/window/transcriber_app.h"

namespace app::test {

struct WindowInside {
  explicit WindowInside(TranscriberApp& window)
      : app(window),
        state(window.state_),
        dictionary(window.dictionary),
        file_var(window.file_var),
        status_var(window.status_var),
        stats_var(window.stats_var),
        progress_var(window.progress_var),
        language_var(window.language_var),
        dictionary_var(window.dictionary_var),
        start_button(window.start_button),
        save_button(window.save_button),
        remember_button(window.remember_button),
        choose_button(window.choose_button),
        dictionary_button(window.dictionary_button),
        video_button(window.video_button),
        tools_button(window.tools_button),
        language_box(window.language_box),
        progress(window.progress),
        preview(window.preview),
        page_canvas(window.page_canvas) {}

  void _choose_file() { app._choose_file(); }
  void _start_transcription() { app._start_transcription(); }
  void _poll_events() { app._poll_events(); }
  void _set_preview(const QString& value) { app._set_preview(value); }
  std::string _preview_selection() const { return app._preview_selection(); }
  bool run_command(const char* name, const std::function<void()>& command) {
    return app.run_command(name, command);
  }
  // A job's successful end as the window receives it: its `done` event, then one poll.
  void finish_run(std::vector<transcriber_core::TranscriptSegment> segments, double duration) {
    state.events->push(DoneEvent{std::move(segments), duration});
    app._poll_events();
  }

  TranscriberApp& app;
  RunState& state;
  std::shared_ptr<CorrectionDictionary>& dictionary;

  BoundText& file_var;
  BoundText& status_var;
  BoundText& stats_var;
  BoundText& progress_var;
  BoundText& language_var;
  BoundText& dictionary_var;

  // The controls exist for the window's whole life once it is built.
  QPushButton* const start_button;
  QPushButton* const save_button;
  QPushButton* const remember_button;
  QPushButton* const choose_button;
  QPushButton* const dictionary_button;
  QPushButton* const video_button;
  QPushButton* const tools_button;
  QComboBox* const language_box;
  QProgressBar* const progress;
  QPlainTextEdit* const preview;
  QScrollArea* const page_canvas;
};

}  // namespace app::test
