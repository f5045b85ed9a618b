#pragma once
// The run controller: carries one recognition run from the user's commands to the finished
// preview. It holds no window: it changes what the window shows through RunView and asks the user
// through RunDialogs, so it runs, and is tested, without a GUI toolkit. Everything here runs on
// the UI thread; the job it starts talks back only through the state's event queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/recognition/job_events.h"
#include "app/recognition/job_thread.h"
#include "app/recognition/transcribe_worker.h"
#include "app/run/run_rules.h"
#include "transcriber_core/transcript.h"

namespace app {

// The run state, held by the main window and touched only on the UI thread. A run is in
// progress exactly while processing_started_at is set.
struct RunState {
  std::optional<std::filesystem::path> source_path;
  std::vector<transcriber_core::TranscriptSegment> segments;
  double duration_seconds = 0.0;
  std::optional<double> processing_started_at;
  double preparation_duration = 0.0;
  bool has_transcription_progress = false;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

// What the run controller changes in the window. Texts are UTF-8.
class RunView {
 public:
  virtual ~RunView() = default;
  virtual void show_file(const std::string& text) = 0;
  virtual void show_status(const std::string& text) = 0;
  virtual void show_stats(const std::string& text) = 0;
  virtual void show_progress_text(const std::string& text) = 0;
  virtual void set_progress(int percent) = 0;
  virtual void set_preview(const std::string& text) = 0;
  virtual ButtonStates buttons() const = 0;
  virtual void set_buttons(const ButtonStates& states) = 0;
  // The language selection: "ru", "en" or "auto".
  virtual std::string language() const = 0;
};

// The run controller's questions and messages to the user. Texts are UTF-8.
class RunDialogs {
 public:
  virtual ~RunDialogs() = default;
  // The open-file dialog, the first filter selected; nothing when cancelled.
  virtual std::optional<std::string> open_file(const std::string& title,
                                               std::span<const FileFilter> filters) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
};

// The controller's links to the world outside the window.
struct RunEnvironment {
  // The data folder, created by the call (app_data_dir() for real).
  std::function<std::filesystem::path()> data_dir;
  RecognizerBackend backend;
  // Monotonic time in seconds.
  std::function<double()> monotonic_seconds;
  // Starts a job's body on a thread of its own (a JobThread for real).
  std::function<JobThread(JobThread::Body)> start_job;
};

class RunController {
 public:
  // `state`, `view` and `dialogs` must outlive the controller. Each job copies `dictionary` once
  // under its lock at the end of a run.
  RunController(RunState& state, RunView& view, RunDialogs& dialogs,
                std::shared_ptr<const CorrectionDictionary> dictionary, RunEnvironment environment);

  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // The command of "ВЫБРАТЬ ФАЙЛ".
  void choose_file();
  // Takes a file chosen by the dialog or dropped on the window.
  void accept_source(const std::filesystem::path& path);
  // The command of "РАСПОЗНАТЬ".
  void start_transcription();
  // One pass of the event poller: handles every waiting event, then ticks the preparation time.
  void poll_events();

  // Asks the job to stop and waits up to `limit` for it to end. True when no job thread is left;
  // false when the job still runs (it owns all it uses and ends by itself later).
  bool stop_job(std::chrono::milliseconds limit = JobThread::kStopWait);
  // Whether the job started last is still running.
  bool job_running() const;

 private:
  // Sets up a run and starts its job.
  void begin_transcription();
  // The handlers of the job's last event. `skipped_damaged`: damaged parts of the audio the
  // recognizer left out.
  void finish_transcription(std::vector<transcriber_core::TranscriptSegment> finished,
                            double duration, std::int64_t skipped_damaged);
  void finish_error(const std::string& message, const std::string& details);

  std::filesystem::path error_log_file() const;
  void set_buttons(RunMoment moment);

  RunState& state_;
  RunView& view_;
  RunDialogs& dialogs_;
  std::shared_ptr<const CorrectionDictionary> dictionary_;
  RunEnvironment environment_;
  JobThread job_;
};

}  // namespace app
