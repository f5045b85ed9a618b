#pragma once
// The program's one main window: it owns all state for the program's life, and its controls run
// its commands. The commands' work lives in the folders of their role, which know nothing of this
// class and see only the narrow interface each needs: app/run (the run controller, which changes
// the window through RunView and asks through RunDialogs), app/output (saving, through
// SaveDialogs) and app/corrections (the correction commands through CorrectionDialogs, and the
// dictionary window).

#include <QMainWindow>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/corrections/correction_dictionary.h"
#include "app/run/run_controller.h"
#include "app/window/bound_text.h"
#include "app/window/dialog_service.h"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWheelEvent;

namespace app {

namespace test {
struct WindowInside;
}

// The window's links to the outside world: the run controller's, and the dialogs. `real()` gives
// the program's own; tests swap members.
struct AppEnvironment : RunEnvironment {
  // Null: Qt's native dialogs over the window.
  std::unique_ptr<DialogService> dialogs;

  static AppEnvironment real();
};

class TranscriberApp : public QMainWindow, private RunView {
 public:
  explicit TranscriberApp(AppEnvironment environment = AppEnvironment::real());
  ~TranscriberApp() override;

  TranscriberApp(const TranscriberApp&) = delete;
  TranscriberApp& operator=(const TranscriberApp&) = delete;

  // Whether the recognition job started last still runs (closing the window asks it to stop).
  bool job_running() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Stops a running job, waiting for it at most JobThread::kStopWait.
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The window's tests look at its parts and run its commands directly.
  friend struct test::WindowInside;

  // Construction: the styles, then the page and its sections from top to bottom, then the links
  // from the controls to their commands.
  void _configure_styles();
  void _build_ui();
  void _build_banner(QWidget* page, QVBoxLayout* rows);
  void _build_source_section(QWidget* page, QVBoxLayout* rows);
  void _build_run_row(QWidget* page, QVBoxLayout* rows);
  void _build_preview_section(QWidget* page, QVBoxLayout* rows);
  void _build_output_section(QWidget* page, QVBoxLayout* rows);
  void _connect_commands();

  // Commands (each control runs its command through run_command).
  void _choose_file();
  void _start_transcription();
  void _save_results();
  void _remember_correction();
  void _show_dictionary();
  // Takes a file chosen by the dialog or dropped on the window.
  void _accept_source(const QString& path);
  // Opens a banner link in the browser, or shows its address when no browser starts.
  void _open_link(const QUrl& url);

  // One pass of the event poller, which then schedules the next.
  void _poll_events();
  void _schedule_poll();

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

  // The file in the data folder (created by the call) that holds the correction dictionary.
  std::filesystem::path dictionary_file() const;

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

  // The run state (source_path, segments, events, …), changed by the run controller.
  RunState state_;
  // Shared with running jobs, which copy it once under its lock at the end of a run.
  std::shared_ptr<CorrectionDictionary> dictionary;

  // Bound texts.
  BoundText file_var;
  BoundText status_var;
  BoundText stats_var;
  BoundText progress_var;
  BoundText language_var;
  BoundText dictionary_var;

  // Controls the commands change or run from.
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

  std::function<std::filesystem::path()> data_dir_;
  std::unique_ptr<DialogService> dialogs_;
  std::unique_ptr<RunController> run_;
  QTimer* poll_timer_ = nullptr;
  int page_wheel_delta_ = 0;
  int preview_wheel_delta_ = 0;
};

}  // namespace app
