#include "app/run/run_controller.h"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/recognition/constants.h"
#include "app/storage/file_io.h"
#include "transcriber_core/utf8_path.h"

namespace app {

RunController::RunController(RunState& state, RunView& view, RunDialogs& dialogs,
                             std::shared_ptr<const CorrectionDictionary> dictionary,
                             RunEnvironment environment)
    : state_(state),
      view_(view),
      dialogs_(dialogs),
      dictionary_(std::move(dictionary)),
      environment_(std::move(environment)) {}

std::filesystem::path RunController::error_log_file() const {
  return environment_.data_dir() / "last-error.log";
}

void RunController::set_buttons(RunMoment moment) {
  view_.set_buttons(buttons_after(moment, view_.buttons()));
}

void RunController::choose_file() {
  const std::optional<std::string> chosen =
      dialogs_.open_file("Выберите видео или аудио", SUPPORTED_FILES);
  if (!chosen) return;
  accept_source(transcriber_core::path_from_utf8(*chosen));
}

void RunController::accept_source(const std::filesystem::path& path) {
  state_.source_path = path;
  view_.show_file(transcriber_core::path_to_utf8(std::filesystem::path(path).make_preferred()));
  view_.show_status("Файл выбран. Нажмите «РАСПОЗНАТЬ».");
  view_.show_stats("");
}

void RunController::start_transcription() {
  std::error_code error;
  if (!state_.source_path || !std::filesystem::is_regular_file(*state_.source_path, error)) {
    dialogs_.error(std::string(APP_NAME), "Сначала выберите существующий видео- или аудиофайл.");
    return;
  }
  set_buttons(RunMoment::run_accepted);
  begin_transcription();
}

void RunController::begin_transcription() {
  view_.set_progress(0);
  view_.show_progress_text("0% · подготовка");
  state_.processing_started_at = environment_.monotonic_seconds();
  state_.preparation_duration = 0.0;
  state_.has_transcription_progress = false;
  view_.show_status("Подготовка файла… Программа работает.");
  view_.show_stats("");
  view_.set_preview("");

  JobInputs inputs{state_.source_path.value_or(std::filesystem::path()), view_.language()};
  try {
    job_ = environment_.start_job(
        [inputs = std::move(inputs), queue = state_.events, dictionary = dictionary_,
         backend = environment_.backend](const AbortFlag& abort_requested) {
          _transcribe_worker(inputs, queue, dictionary, backend, &abort_requested);
        });
  } catch (const std::exception& failure) {
    // Without a thread no job will ever report back: settle the run here so the window does not
    // stay in "preparing" for good.
    finish_error(failure.what(), std::string("Вид ошибки: запуск фонового потока\nСообщение: ") +
                                     failure.what() + "\n");
  }
}

void RunController::poll_events() {
  while (std::optional<JobEvent> event = state_.events->try_pop()) {
    std::visit(
        [this](auto&& payload) {
          using Kind = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<Kind, DurationEvent>) {
            state_.preparation_duration = payload.seconds;
            if (payload.seconds != 0.0) {
              view_.show_stats("Длительность файла: " + _clock(payload.seconds));
            }
            view_.show_status("Подготовка аудио и запуск распознавания… Программа работает.");
          } else if constexpr (std::is_same_v<Kind, NoticeEvent>) {
            view_.show_status(payload.message);
          } else if constexpr (std::is_same_v<Kind, ProgressEvent>) {
            state_.has_transcription_progress = true;
            view_.set_progress(payload.percent);
            view_.show_progress_text(std::to_string(payload.percent) + "% · " +
                                     _clock(payload.position) + " из " + _clock(payload.total));
            view_.show_status("Распознавание… готово фрагментов: " + std::to_string(payload.count));
          } else if constexpr (std::is_same_v<Kind, DoneEvent>) {
            finish_transcription(std::move(payload.segments), payload.total,
                                 payload.skipped_damaged);
          } else {
            finish_error(payload.message, payload.details);
          }
        },
        *event);
  }
  if (state_.processing_started_at && !state_.has_transcription_progress) {
    view_.show_progress_text("0% · подготовка " + _clock(environment_.monotonic_seconds() -
                                                         *state_.processing_started_at));
  }
}

void RunController::finish_transcription(std::vector<transcriber_core::TranscriptSegment> finished,
                                         double duration, std::int64_t skipped_damaged) {
  view_.set_progress(100);
  view_.show_progress_text("100% · " + _clock(duration));
  state_.processing_started_at.reset();
  state_.segments = std::move(finished);
  state_.duration_seconds = duration;
  const std::string text = transcriber_core::transcript_text(state_.segments);
  if (text.empty()) {
    set_buttons(RunMoment::done_without_text);
    view_.show_status(finished_status("Речь не обнаружена.", skipped_damaged));
    view_.set_preview("В выбранном файле не удалось обнаружить речь.");
    return;
  }
  set_buttons(RunMoment::done_with_text);
  view_.show_status(finished_status("Расшифровка готова.", skipped_damaged));
  view_.show_stats(statistics_line(duration, text, state_.segments));
  view_.set_preview(text);
}

void RunController::finish_error(const std::string& message, const std::string& details) {
  view_.set_progress(0);
  view_.show_progress_text("Ошибка");
  state_.processing_started_at.reset();
  set_buttons(RunMoment::error);
  view_.show_status("Не удалось выполнить распознавание.");

  std::filesystem::path log_file("last-error.log");
  try {
    log_file = error_log_file();
    write_file_atomically(log_file, to_line_ends(details, native_line_end()));
  } catch (...) {
    // The error box below matters more than the log; a log that cannot be written is skipped.
  }
  dialogs_.error(std::string(APP_NAME), "Ошибка распознавания:\n" + message + "\n\nПодробности: " +
                                            transcriber_core::path_to_utf8(log_file));
}

bool RunController::stop_job(std::chrono::milliseconds limit) {
  return job_.stop(limit);
}

bool RunController::job_running() const {
  return job_.running();
}

}  // namespace app
