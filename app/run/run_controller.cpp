// The run controller: the commands that choose a file and start a run, the event poller, and
// the handlers that settle the window after a run.

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <system_error>
#include <type_traits>
#include <variant>

#include "app/recognition/constants.h"
#include "app/run/run_rules.h"
#include "app/storage/file_io.h"
#include "app/window/qt_text.h"
#include "app/window/transcriber_app.h"

namespace app {
namespace {

QStringList qt_file_filters() {
  QStringList filters;
  for (const FileFilter& filter : SUPPORTED_FILES) {
    // Qt reads "*.*" literally, which would hide files without an extension from "all files".
    const QString patterns =
        filter.patterns == "*.*" ? QStringLiteral("*") : qt_text(filter.patterns);
    filters << qt_text(filter.name) + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters;
}

void set_buttons(TranscriberApp& window, RunMoment moment) {
  const ButtonStates states =
      buttons_after(moment, {window.start_button->isEnabled(), window.save_button->isEnabled(),
                             window.remember_button->isEnabled()});
  window.start_button->setEnabled(states.start);
  window.save_button->setEnabled(states.save);
  window.remember_button->setEnabled(states.remember);
}

}  // namespace

void TranscriberApp::_choose_file() {
  const std::optional<QString> chosen =
      dialogs_->open_file(QStringLiteral("Выберите видео или аудио"), qt_file_filters());
  if (!chosen) return;
  _accept_source(*chosen);
}

void TranscriberApp::_accept_source(const QString& path) {
  source_path = qt_path(path);
  file_var.set(QDir::toNativeSeparators(path));
  status_var.set(QStringLiteral("Файл выбран. Нажмите «РАСПОЗНАТЬ»."));
  stats_var.set(QString());
}

void TranscriberApp::_start_transcription() {
  std::error_code error;
  if (!source_path || !std::filesystem::is_regular_file(*source_path, error)) {
    dialogs_->error(qt_text(APP_NAME),
                    QStringLiteral("Сначала выберите существующий видео- или аудиофайл."));
    return;
  }
  set_buttons(*this, RunMoment::run_accepted);
  _begin_transcription();
}

void TranscriberApp::_begin_transcription() {
  progress->setValue(0);
  progress_var.set(QStringLiteral("0% · подготовка"));
  processing_started_at = environment_.monotonic_seconds();
  preparation_duration = 0.0;
  has_transcription_progress = false;
  status_var.set(QStringLiteral("Подготовка файла… Программа работает."));
  stats_var.set(QString());
  _set_preview(QString());

  JobInputs inputs{source_path.value_or(std::filesystem::path()), language_var.get().toStdString()};
  std::shared_ptr<const CorrectionDictionary> shared_dictionary = dictionary;
  try {
    environment_.start_job([inputs = std::move(inputs), queue = events,
                            shared_dictionary = std::move(shared_dictionary),
                            backend = environment_.backend] {
      _transcribe_worker(inputs, queue, shared_dictionary, backend);
    });
  } catch (const std::exception& failure) {
    // Without a thread no job will ever report back: settle the run here so the window does not
    // stay in "preparing" for good.
    _finish_error(failure.what(), std::string("Вид ошибки: запуск фонового потока\nСообщение: ") +
                                      failure.what() + "\n");
  }
}

void TranscriberApp::_poll_events() {
  while (std::optional<JobEvent> event = events->try_pop()) {
    std::visit(
        [this](auto&& payload) {
          using Kind = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<Kind, DurationEvent>) {
            preparation_duration = payload.seconds;
            if (payload.seconds != 0.0) {
              stats_var.set(QStringLiteral("Длительность файла: ") +
                            qt_text(_clock(payload.seconds)));
            }
            status_var.set(
                QStringLiteral("Подготовка аудио и запуск распознавания… Программа работает."));
          } else if constexpr (std::is_same_v<Kind, ProgressEvent>) {
            has_transcription_progress = true;
            progress->setValue(payload.percent);
            progress_var.set(QString::number(payload.percent) + QStringLiteral("% · ") +
                             qt_text(_clock(payload.position)) + QStringLiteral(" из ") +
                             qt_text(_clock(payload.total)));
            status_var.set(QStringLiteral("Распознавание… готово фрагментов: ") +
                           QString::number(payload.count));
          } else if constexpr (std::is_same_v<Kind, DoneEvent>) {
            _finish_transcription(std::move(payload.segments), payload.total);
          } else {
            _finish_error(payload.message, payload.details);
          }
        },
        *event);
  }
  if (processing_started_at && !has_transcription_progress) {
    progress_var.set(QStringLiteral("0% · подготовка ") +
                     qt_text(_clock(environment_.monotonic_seconds() - *processing_started_at)));
  }
  _schedule_poll();
}

void TranscriberApp::_finish_transcription(
    std::vector<transcriber_core::TranscriptSegment> finished, double duration) {
  progress->setValue(100);
  progress_var.set(QStringLiteral("100% · ") + qt_text(_clock(duration)));
  processing_started_at.reset();
  segments = std::move(finished);
  duration_seconds = duration;
  const std::string text = transcriber_core::transcript_text(segments);
  if (text.empty()) {
    set_buttons(*this, RunMoment::done_without_text);
    status_var.set(QStringLiteral("Речь не обнаружена."));
    _set_preview(QStringLiteral("В выбранном файле не удалось обнаружить речь."));
    return;
  }
  set_buttons(*this, RunMoment::done_with_text);
  status_var.set(QStringLiteral("Расшифровка готова."));
  stats_var.set(qt_text(statistics_line(duration, text, segments)));
  _set_preview(QString::fromStdString(text));
}

void TranscriberApp::_finish_error(const std::string& message, const std::string& details) {
  progress->setValue(0);
  progress_var.set(QStringLiteral("Ошибка"));
  processing_started_at.reset();
  set_buttons(*this, RunMoment::error);
  status_var.set(QStringLiteral("Не удалось выполнить распознавание."));

  std::filesystem::path log_file("last-error.log");
  try {
    log_file = error_log_file();
    write_file_atomically(log_file, to_line_ends(details, native_line_end()));
  } catch (...) {
    // The error box below matters more than the log; a log that cannot be written is skipped.
  }
  dialogs_->error(qt_text(APP_NAME),
                  QStringLiteral("Ошибка распознавания:\n") + QString::fromStdString(message) +
                      QStringLiteral("\n\nПодробности: ") + qt_path_text(log_file));
}

}  // namespace app
