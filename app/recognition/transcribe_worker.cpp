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
                            const std::string& stage, const JobInputs& inputs) {
  std::string details;
  details += "Вид ошибки: " + kind + "\n";
  details += "Сообщение: " + message + "\n";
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
    recognizer::ModelOptions options;
    options.device = "cpu";
    options.compute_type = "int8";
    options.cpu_threads =
        recognition_threads(backend.logical_processors ? backend.logical_processors() : 0);
    options.abort_requested = abort_hook;
    stop_if_aborted();
    if (backend.portable_vad_weights)
      options.vad_weights = backend.portable_vad_weights().value_or(std::filesystem::path());
    std::unique_ptr<recognizer::SpeechModel> model;
    if (const auto portable = backend.portable_model_dir()) {
      stage = "загрузка модели из папки " + transcriber_core::path_to_utf8(*portable);
      options.local_files_only = true;
      // The detector's weights may still be in the cache; a cache that cannot be had only means
      // they are not.
      try {
        options.download_root = backend.model_cache_dir();
      } catch (const std::exception&) {
        options.download_root.clear();
      }
      model = backend.load_model_from_folder(*portable, options);
    } else {
      options.download_root = backend.model_cache_dir();
      options.local_files_only = false;
      stage = "загрузка модели «" + std::string(MODEL_NAME) + "» (папка моделей " +
              transcriber_core::path_to_utf8(options.download_root) + ")";
      model = backend.load_model_by_name(std::string(MODEL_NAME), options);
    }
    if (!model) throw recognizer::RecognizerError("Модель распознавания не загрузилась.");

    stage = "запуск распознавания";
    recognizer::TranscribeOptions transcribe_options;
    transcribe_options.language = recognizer_language(inputs.language);
    transcribe_options.vad_filter = true;
    transcribe_options.beam_size = 5;
    transcribe_options.initial_prompt = std::string(TERMS_PROMPT);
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
    events->push(ErrorEvent{failure_text(failure), failure_details(type_name(typeid(failure)),
                                                                   failure.what(), stage, inputs)});
  } catch (...) {
    events->push(ErrorEvent{"", failure_details("неизвестная ошибка", "", stage, inputs)});
  }
}

}  // namespace app
