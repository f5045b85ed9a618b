#include "app/recognition/transcribe_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <typeinfo>
#include <utility>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#endif

#include "app/recognition/constants.h"
#include "app/recognition/model_locator.h"
#include "app/storage/file_io.h"
#include "transcriber_core/text_rules.h"
#include "transcriber_core/utf8_path.h"

namespace app {
namespace {

std::string type_name(const std::type_info& type) {
#if defined(__GNUG__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
#endif
  return type.name();
}

// The details kept in the error log: enough to tell what failed, how and where.
std::string failure_details(const std::string& kind, const std::string& message,
                            const std::string& detail, const std::string& stage,
                            const JobInputs& inputs) {
  std::string details;
  details += "Вид ошибки: " + kind + "\n";
  details += "Сообщение: " + message + "\n";
  if (!detail.empty()) details += "Подробности: " + detail + "\n";
  details += "Где: " + stage + "\n";
  details += "Файл: " + transcriber_core::path_to_utf8(inputs.source) + "\n";
  details += "Язык: " + inputs.language + "\n";
  return details;
}

double probe_quietly(const RecognizerBackend& backend, const std::filesystem::path& source) {
  try {
    const double seconds = backend.probe_duration(source);
    return std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
  } catch (...) {
    return 0.0;
  }
}

double reported_total(const recognizer::TranscriptionInfo& info) {
  return std::isfinite(info.duration) && info.duration > 0.0 ? info.duration : 0.0;
}

}  // namespace

int recognition_threads(unsigned logical_processors) {
  const long long processors = logical_processors == 0 ? 4 : logical_processors;
  return static_cast<int>(std::max(1LL, std::min(8LL, processors - 1)));
}

int progress_percent(double position, double total) {
  if (!(total > 0.0) || !std::isfinite(total) || !std::isfinite(position)) return 0;
  const std::int64_t percent = transcriber_core::round_half_even(position / total * 100.0);
  return static_cast<int>(std::clamp<std::int64_t>(percent, 0, 99));
}

std::optional<std::string> recognizer_language(const std::string& selection) {
  if (selection == "auto") return std::nullopt;
  return selection;
}

void _transcribe_worker(JobInputs inputs, std::shared_ptr<EventQueue> events,
                        std::shared_ptr<const CorrectionDictionary> dictionary,
                        RecognizerBackend backend, const AbortFlag* abort_requested) {
  std::string stage = "подготовка распознавателя";
  recognizer::AbortHook abort_hook;
  if (abort_requested != nullptr) {
    abort_hook = [abort_requested] { return abort_requested->load(std::memory_order_relaxed); };
  }
  const auto stop_if_aborted = [&abort_hook] {
    if (abort_hook && abort_hook()) throw recognizer::RecognizerAborted();
  };
  try {
    if (!backend.probe_duration || !backend.load_model_from_folder || !backend.load_model_by_name ||
        !backend.portable_model_dir || !backend.model_cache_dir) {
      throw recognizer::RecognizerError("Распознаватель речи недоступен.");
    }

    events->push(DurationEvent{probe_quietly(backend, inputs.source)});

    stage = "выбор модели";
    const JobOptions& settings = inputs.options;
    recognizer::ModelOptions options;
    options.device = "cpu";
    options.compute_type = settings.compute_type;
    options.cpu_threads = settings.cpu_threads.value_or(
        recognition_threads(backend.logical_processors ? backend.logical_processors() : 0));
    options.abort_requested = abort_hook;
    stop_if_aborted();
    std::unique_ptr<recognizer::SpeechModel> model =
        load_chosen_model(settings, backend, std::move(options), stage);
    if (!model) throw recognizer::RecognizerError("Модель распознавания не загрузилась.");

    stage = "запуск распознавания";
    recognizer::TranscribeOptions transcribe_options;
    transcribe_options.language = recognizer_language(inputs.language);
    transcribe_options.vad_filter = settings.vad_filter;
    transcribe_options.vad_method = settings.vad_method;
    transcribe_options.vad_parameters = settings.vad_parameters;
    transcribe_options.beam_size = settings.beam_size;
    transcribe_options.initial_prompt = settings.initial_prompt;
    transcribe_options.abort_requested = abort_hook;
    stop_if_aborted();
    recognizer::Transcription transcription = model->transcribe(inputs.source, transcribe_options);
    const double total = reported_total(transcription.info);
    if (!transcription.info.vad_notice.empty())
      events->push(NoticeEvent{transcription.info.vad_notice});

    std::vector<transcriber_core::TranscriptSegment> collected;
    while (true) {
      stage = "распознавание фрагмента " + std::to_string(collected.size() + 1);
      stop_if_aborted();
      if (!transcription.segments) break;
      std::optional<recognizer::Segment> segment = transcription.segments->next();
      if (!segment) break;
      collected.push_back({segment->start, segment->end, std::move(segment->text)});
      const double position = segment->end;
      events->push(ProgressEvent{progress_percent(position, total), position, total,
                                 static_cast<int>(collected.size())});
    }

    stage = "применение словаря исправлений";
    if (dictionary) collected = apply_dictionary(*dictionary, collected);
    events->push(DoneEvent{std::move(collected), total, transcription.info.skipped_damaged});
  } catch (const std::exception& failure) {
    // The box says why in the program's words; the log keeps the library's own text.
    const auto* recognizer_failure = dynamic_cast<const recognizer::RecognizerError*>(&failure);
    events->push(ErrorEvent{
        failure_text(failure),
        failure_details(type_name(typeid(failure)), failure.what(),
                        recognizer_failure ? recognizer_failure->detail() : std::string(), stage,
                        inputs)});
  } catch (...) {
    events->push(ErrorEvent{"", failure_details("неизвестная ошибка", "", "", stage, inputs)});
  }
}

}  // namespace app
