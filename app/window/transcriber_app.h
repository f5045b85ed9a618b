#pragma once
// The program's one main window: it owns all state for the program's life and offers every
// command as a method. The commands' work lives in the folders of their role, which know nothing
// of this class: app/run (the run controller, which changes the window through RunView),
// app/output (saving) and app/corrections (the correction commands and the dictionary window).

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/corrections/correction_dictionary.h"
#include "app/run/run_controller.h"
#include "app/window/bound_text.h"
#include "app/window/dialog_service.h"
#include "transcriber_core/transcript.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QWheelEvent;

namespace app {

// The window's links to the outside world: the run controller's, and the dialogs. `real()` gives
// the program's own; tests swap members.
struct AppEnvironment : RunEnvironment {
  // Null: Qt's native dialogs over the window.
  std::unique_ptr<DialogService> dialogs;

  static AppEnvironment real();
};

// The run state (source_path, segments, events, …) is the window's own, inherited from RunState.
class TranscriberApp : public QMainWindow, public RunState, private RunView {
 public:
  explicit TranscriberApp(AppEnvironment environment = AppEnvironment::real());
  ~TranscriberApp() override;

  TranscriberApp(const TranscriberApp&) = delete;
  TranscriberApp& operator=(const TranscriberApp&) = delete;

  // Commands (each button runs its command through run_command).
  void _choose_file();
  void _start_transcription();
  void _save_results();
  void _remember_correction();
  void _show_dictionary();

  // Run controller.
  void _begin_transcription();
  void _poll_events();
  // `skipped_damaged`: damaged parts of the audio the recognizer left out.
  void _finish_transcription(std::vector<transcriber_core::TranscriptSegment> finished,
                             double duration, std::int64_t skipped_damaged = 0);
  void _finish_error(const std::string& message, const std::string& details);

  // Opens a banner link in the browser, or shows its address when no browser starts.
  void _open_link(const QUrl& url);

  // The only way the program changes the preview.
  void _set_preview(const QString& value);
  // The preview's selection as UTF-8 with line breaks as "\n" (empty without a selection).
  std::string _preview_selection() const;

  // Wheel handlers: one step (page) or one line (preview) per notch, whatever the delta.
  void _scroll_page(QWheelEvent* event);
  void _scroll_preview(QWheelEvent* event);

  // Runs a command so that no failure escapes into Qt's event loop: an uncaught exception is
  // printed to the error stream with the command's name and shown in an error box titled
  // APP_NAME whose text is the exception's message. Returns whether the command completed.
  bool run_command(const char* name, const std::function<void()>& command);

  DialogService& dialogs() { return *dialogs_; }
  // The data folder (created by the call) and the files in it.
  std::filesystem::path data_dir() const;
  std::filesystem::path dictionary_file() const;
  std::filesystem::path error_log_file() const;

  // Whether the recognition job started last still runs (closing the window asks it to stop).
  bool job_running() const;

  // Shared with running jobs, which copy it once under its lock at the end of a run.
  std::shared_ptr<CorrectionDictionary> dictionary;

  // Bound texts.
  BoundText file_var;
  BoundText status_var;
  BoundText stats_var;
  BoundText progress_var;
  BoundText language_var;
  BoundText dictionary_var;

  // Controls the commands change.
  QPushButton* start_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* remember_button = nullptr;
  QPushButton* choose_button = nullptr;
  QPushButton* dictionary_button = nullptr;
  QPushButton* video_button = nullptr;
  QPushButton* tools_button = nullptr;
  QComboBox* language_box = nullptr;
  QProgressBar* progress = nullptr;
  QPlainTextEdit* preview = nullptr;
  QScrollArea* page_canvas = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Stops a running job, waiting for it at most JobThread::kStopWait.
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _configure_styles();
  void _build_ui();
  // Takes a file chosen by the dialog or dropped on the window.
  void _accept_source(const QString& path);
  void _schedule_poll();

  // RunView: how the run controller's changes show in this window.
  void show_file(const std::string& text) override;
  void show_status(const std::string& text) override;
  void show_stats(const std::string& text) override;
  void show_progress_text(const std::string& text) override;
  void set_progress(int percent) override;
  void set_preview(const std::string& text) override;
  ButtonStates buttons() const override;
  void set_buttons(const ButtonStates& states) override;
  std::string language() const override;

  std::function<std::filesystem::path()> data_dir_;
  std::unique_ptr<DialogService> dialogs_;
  std::unique_ptr<RunController> run_;
  QTimer* poll_timer_ = nullptr;
  int page_wheel_delta_ = 0;
  int preview_wheel_delta_ = 0;
};

}  // namespace app
