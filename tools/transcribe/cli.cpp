#include "tools/transcribe/cli.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "app/corrections/correction_dictionary.h"
#include "app/output/result_files.h"
#include "app/recognition/constants.h"
#include "app/storage/file_io.h"
#include "app/storage/storage_paths.h"
#include "tools/transcribe/interrupt.h"
#include "transcriber_core/transcript.h"
#include "transcriber_core/utf8_path.h"

namespace tools {

namespace {

// The longest duration the detector's options take: a day.
constexpr double kMaxMilliseconds = 86'400'000;

// Everything the recognizer delivered for one file, kept for the JSON report.
struct Capture {
  // Loading the model is timed apart: comparisons with other engines weigh it separately.
  double model_load_seconds = 0.0;
  recognizer::TranscriptionInfo info;
  std::vector<recognizer::Segment> segments;
};

class CapturingStream : public recognizer::SegmentStream {
 public:
  CapturingStream(std::unique_ptr<recognizer::SegmentStream> inner,
                  std::shared_ptr<Capture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}

  std::optional<recognizer::Segment> next() override {
    auto segment = inner_->next();
    if (segment) capture_->segments.push_back(*segment);
    return segment;
  }

 private:
  std::unique_ptr<recognizer::SegmentStream> inner_;
  std::shared_ptr<Capture> capture_;
};

// Keeps what the engine delivered (the information record, the segments as decoded) for the
// JSON report; the job's events carry only the corrected texts.
class CapturingModel : public recognizer::SpeechModel {
 public:
  CapturingModel(std::unique_ptr<recognizer::SpeechModel> inner, std::shared_ptr<Capture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}

  recognizer::Transcription transcribe(const std::filesystem::path& media,
                                       const recognizer::TranscribeOptions& options) override {
    recognizer::Transcription t = inner_->transcribe(media, options);
    capture_->info = t.info;
    t.segments = std::make_unique<CapturingStream>(std::move(t.segments), capture_);
    return t;
  }

 private:
  std::unique_ptr<recognizer::SpeechModel> inner_;
  std::shared_ptr<Capture> capture_;
};

std::string quoted(const std::filesystem::path& path) {
  return "«" + transcriber_core::path_to_utf8(path) + "»";
}

std::filesystem::path output_folder(const CliOptions& options, const std::filesystem::path& file) {
  const std::filesystem::path folder =
      options.output_dir ? *options.output_dir : file.parent_path();
  return folder.empty() ? "." : folder;
}

// Creating and removing a file is the only sure test of a folder's writability on every system.
std::optional<std::string> writability_problem(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec))
    return "Папка для результатов " + quoted(folder) + " не существует.";
  if (!std::filesystem::is_directory(folder, ec))
    return "Путь для результатов " + quoted(folder) + " ведёт не к папке.";
  const std::filesystem::path probe =
      folder / (".zoltiv-write-check-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  errno = 0;
  std::ofstream(probe, std::ios::binary).close();
  const int reason = errno;
  if (!std::filesystem::exists(probe, ec)) {
    return "В папку для результатов " + quoted(folder) +
           " нельзя записывать: " + std::generic_category().message(reason != 0 ? reason : EACCES) +
           ".";
  }
  std::filesystem::remove(probe, ec);
  return std::nullopt;
}

// Everything that would make a run fail or lose results, found before the first file is
// recognised (which may take hours): one line per problem.
std::vector<std::string> problems_before_start(const CliOptions& options) {
  std::vector<std::string> problems;
  const app::ModelChoice model = app::model_choice(options.model);
  std::error_code ec;
  if (model.folder && !std::filesystem::is_directory(*model.folder, ec)) {
    problems.push_back("Папка модели " + quoted(*model.folder) + " не найдена.");
  } else if (!model.name.empty()) {
    try {
      recognizer::check_model_name(model.name);
    } catch (const recognizer::RecognizerError& unknown) {
      problems.emplace_back(unknown.what());
    }
  }

  // Results are named after their source: two sources with one stem in one folder would write
  // the same three files.
  std::map<std::pair<std::filesystem::path, std::string>, std::filesystem::path> first_of_name;
  std::set<std::filesystem::path> checked;
  for (const auto& file : options.files) {
    const std::filesystem::path folder = output_folder(options, file);
    const std::string stem = transcriber_core::safe_output_stem(file);
    const auto [earlier, fresh] = first_of_name.try_emplace(
        {std::filesystem::absolute(folder, ec).lexically_normal(), stem}, file);
    if (!fresh) {
      problems.push_back("Файлы " + quoted(earlier->second) + " и " + quoted(file) +
                         " дали бы результаты с одинаковыми именами («" + stem + "…») в папке " +
                         quoted(folder) + ".");
    }
    // A missing source fails on its own later; only folders of real sources are worth a check.
    if ((options.output_dir || std::filesystem::exists(file, ec)) &&
        checked.insert(folder).second) {
      if (auto problem = writability_problem(folder)) problems.push_back(std::move(*problem));
    }
  }
  return problems;
}

app::RecognizerBackend capturing_backend(app::RecognizerBackend backend,
                                         std::shared_ptr<Capture> capture) {
  const auto timed = [capture](const auto& load) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = load();
    capture->model_load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return loaded;
  };
  backend.load_model_from_folder =
      [load = backend.load_model_from_folder, capture, timed](
          const std::filesystem::path& folder,
          const recognizer::ModelOptions& options) -> std::unique_ptr<recognizer::SpeechModel> {
    return std::make_unique<CapturingModel>(timed([&] { return load(folder, options); }), capture);
  };
  backend.load_model_by_name =
      [load = backend.load_model_by_name, capture, timed](
          const std::string& name,
          const recognizer::ModelOptions& options) -> std::unique_ptr<recognizer::SpeechModel> {
    return std::make_unique<CapturingModel>(timed([&] { return load(name, options); }), capture);
  };
  return backend;
}

app::JobOptions job_options(const CliOptions& options) {
  app::JobOptions job;
  job.model = app::model_choice(options.model);
  job.compute_type = options.compute_type;
  job.vad_filter = options.vad != "off";
  job.vad_method =
      options.vad == "signal" ? recognizer::VadMethod::signal : recognizer::VadMethod::silero;
  job.vad_parameters = options.vad_parameters;
  if (options.initial_prompt) job.initial_prompt = *options.initial_prompt;
  job.cpu_threads = options.threads;
  return job;
}

// A limit as the user would write it: 1, 0.5, 86400000.
std::string plain_number(double value) {
  char buffer[32];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, printed.ptr);
}

// The value of a numeric option: a number within [low, high] (whole when asked), "inf" included
// where high is infinite.
double number_value(const std::string& option, const std::string& text, double low, double high,
                    bool whole) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  const bool valid = !text.empty() && parsed.ec == std::errc() && parsed.ptr == end &&
                     !std::isnan(value) && value >= low && value <= high &&
                     (!whole || value == std::floor(value));
  if (!valid) {
    std::string range = (whole ? "целое число от " : "число от ") + plain_number(low) + " до " +
                        (std::isinf(high) ? std::string("inf") : plain_number(high));
    throw std::invalid_argument("Параметру " + option + " нужно " + range + ", а не «" + text +
                                "».");
  }
  return value;
}

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

std::string json_report(const Capture& capture,
                        const std::vector<transcriber_core::TranscriptSegment>& corrected) {
  nlohmann::ordered_json report;
  report["info"] = {{"language", capture.info.language},
                    {"language_probability", capture.info.language_probability},
                    {"duration", capture.info.duration},
                    {"duration_after_vad", capture.info.duration_after_vad},
                    {"skipped_damaged", capture.info.skipped_damaged},
                    {"model_load_seconds", capture.model_load_seconds}};
  auto& segments = report["segments"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < capture.segments.size(); ++i) {
    const auto& s = capture.segments[i];
    segments.push_back({{"id", s.id},
                        {"seek", s.seek},
                        {"start", s.start},
                        {"end", s.end},
                        {"text", i < corrected.size() ? corrected[i].text : s.text},
                        // What the recognizer said before the user's corrections.
                        {"recognized_text", s.text},
                        {"tokens", s.tokens},
                        {"avg_logprob", s.avg_logprob},
                        {"compression_ratio", s.compression_ratio},
                        {"no_speech_prob", s.no_speech_prob},
                        {"temperature", s.temperature}});
  }
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

enum class Outcome { saved, failed, interrupted };

// Runs the job for one file on a thread of its own and reports its events as they come. Once
// `interrupted` is set the job stops; results already being written are finished first.
// Notices already printed are in `said`: a run over many files states each one once.
Outcome transcribe_one(const std::filesystem::path& file, const CliOptions& options,
                       const app::RecognizerBackend& base,
                       const std::shared_ptr<const app::CorrectionDictionary>& dictionary,
                       std::set<std::string>& said, std::ostream& out, std::ostream& err,
                       const std::atomic<bool>& interrupted) {
  const std::string name = transcriber_core::path_to_utf8(file);
  err << name << ": распознавание начато\n" << std::flush;
  auto capture = std::make_shared<Capture>();
  auto events = std::make_shared<app::EventQueue>();
  std::thread job([&] {
    app::_transcribe_worker(app::JobInputs{file, options.language, job_options(options)}, events,
                            dictionary, capturing_backend(base, capture), &interrupted);
  });
  bool ok = false;
  bool finished = false;
  while (!finished) {
    auto event = events->try_pop();
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    finished = std::holds_alternative<app::DoneEvent>(*event) ||
               std::holds_alternative<app::ErrorEvent>(*event);
    if (const auto* n = std::get_if<app::NoticeEvent>(&*event)) {
      if (said.insert(n->message).second) err << n->message << "\n";
    } else if (const auto* p = std::get_if<app::ProgressEvent>(&*event)) {
      err << name << ": " << p->percent << "% (" << seconds_text(p->position)
          << " с, фрагментов: " << p->count << ")\n";
    } else if (const auto* e = std::get_if<app::ErrorEvent>(&*event)) {
      if (!interrupted) err << name << ": ошибка: " << e->message << "\n";
    } else if (auto* d = std::get_if<app::DoneEvent>(&*event)) {
      try {
        const auto written = app::write_result_files(output_folder(options, file), file,
                                                     d->segments, app::native_line_end());
        for (const auto& path : written) out << transcriber_core::path_to_utf8(path) << "\n";
        if (options.json) {
          const auto path =
              written.front().parent_path() /
              transcriber_core::path_from_utf8(transcriber_core::safe_output_stem(file) + ".json");
          app::write_file_atomically(path, json_report(*capture, d->segments));
          out << transcriber_core::path_to_utf8(path) << "\n";
        }
        if (d->skipped_damaged > 0)
          err << name << ": пропущено повреждённых участков звука: " << d->skipped_damaged << "\n";
        err << name << ": готово, фрагментов: " << d->segments.size() << "\n";
        ok = true;
      } catch (const std::exception& failure) {
        err << name << ": не удалось сохранить результат: " << failure.what() << "\n";
      }
    }
  }
  job.join();
  if (interrupted) return Outcome::interrupted;
  return ok ? Outcome::saved : Outcome::failed;
}

}  // namespace

std::string usage() {
  return "Использование: zoltiv-transcribe [параметры] ФАЙЛ...\n"
         "  --language ru|en|auto     язык речи (по умолчанию ru; auto — определить)\n"
         "  --model ПАПКА|ИМЯ         папка модели (любой из двух раскладок), её размер (small)\n"
         "                            или репозиторий на huggingface.co (openai/whisper-small),\n"
         "                            скачиваемый в кэш моделей; по умолчанию — как в окне\n"
         "                            программы\n"
         "  --output-dir ПАПКА        куда сохранить результаты (по умолчанию рядом с файлом)\n"
         "  --initial-prompt ТЕКСТ    подсказка распознавателю (по умолчанию — термины программы)\n"
         "  --vad silero|signal|off   как находить речь: нейросетью Silero (по умолчанию), по\n"
         "                            уровню сигнала или никак (off: распознавать весь звук)\n"
         "  --no-vad                  то же, что --vad off\n"
         "  --vad-threshold P         вероятность начала речи (по умолчанию 0.5)\n"
         "  --vad-neg-threshold P     вероятность конца речи (по умолчанию порог − 0.15)\n"
         "  --vad-min-speech-duration-ms N   отбрасывать речь короче N мс (по умолчанию 0)\n"
         "  --vad-max-speech-duration-s S    делить речь длиннее S с (по умолчанию inf)\n"
         "  --vad-min-silence-duration-ms N  паузы от N мс разделяют речь (по умолчанию 2000)\n"
         "  --vad-speech-pad-ms N     поля вокруг речи, мс (по умолчанию 400)\n"
         "  --compute-type int8|float32  точность вычислений (по умолчанию int8)\n"
         "  --threads N               потоков процессора (по умолчанию — как в окне программы)\n"
         "  --json                    также записать <имя>.json со всеми сведениями о фрагментах\n"
         "  --help                    эта справка\n";
}

CliOptions parse_arguments(const std::vector<std::string>& args) {
  CliOptions options;
  bool only_files = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size())
        throw std::invalid_argument("Параметру " + arg + " нужно значение.");
      return args[++i];
    };
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(transcriber_core::path_from_utf8(arg));
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--language") {
      options.language = value();
      if (options.language != "ru" && options.language != "en" && options.language != "auto")
        throw std::invalid_argument("Язык должен быть ru, en или auto, а не «" + options.language +
                                    "».");
    } else if (arg == "--model") {
      options.model = value();
    } else if (arg == "--output-dir") {
      options.output_dir = transcriber_core::path_from_utf8(value());
    } else if (arg == "--initial-prompt") {
      options.initial_prompt = value();
    } else if (arg == "--no-vad") {
      options.vad = "off";
    } else if (arg == "--vad") {
      options.vad = value();
      if (options.vad != "silero" && options.vad != "signal" && options.vad != "off")
        throw std::invalid_argument("Детектор речи должен быть silero, signal или off, а не «" +
                                    options.vad + "».");
    } else if (arg == "--vad-threshold") {
      options.vad_parameters.threshold = number_value(arg, value(), 0.0, 1.0, false);
    } else if (arg == "--vad-neg-threshold") {
      options.vad_parameters.neg_threshold = number_value(arg, value(), 0.0, 1.0, false);
    } else if (arg == "--vad-min-speech-duration-ms") {
      options.vad_parameters.min_speech_duration_ms =
          static_cast<int>(number_value(arg, value(), 0, kMaxMilliseconds, true));
    } else if (arg == "--vad-max-speech-duration-s") {
      options.vad_parameters.max_speech_duration_s =
          number_value(arg, value(), 0, std::numeric_limits<double>::infinity(), false);
    } else if (arg == "--vad-min-silence-duration-ms") {
      options.vad_parameters.min_silence_duration_ms =
          static_cast<int>(number_value(arg, value(), 0, kMaxMilliseconds, true));
    } else if (arg == "--vad-speech-pad-ms") {
      options.vad_parameters.speech_pad_ms =
          static_cast<int>(number_value(arg, value(), 0, kMaxMilliseconds, true));
    } else if (arg == "--compute-type") {
      options.compute_type = value();
      if (options.compute_type != "int8" && options.compute_type != "float32")
        throw std::invalid_argument("Точность должна быть int8 или float32, а не «" +
                                    options.compute_type + "».");
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(number_value(arg, value(), 1, 256, true));
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      throw std::invalid_argument("Неизвестный параметр: " + arg);
    }
  }
  if (!options.help && options.files.empty())
    throw std::invalid_argument("Не указан ни один файл.");
  return options;
}

int run(const CliOptions& options, app::RecognizerBackend backend, std::ostream& out,
        std::ostream& err, const std::atomic<bool>& interrupted) {
  const std::vector<std::string> problems = problems_before_start(options);
  for (const auto& problem : problems) err << problem << "\n";
  if (!problems.empty()) return 1;
  std::shared_ptr<const app::CorrectionDictionary> dictionary;
  try {
    dictionary = std::make_shared<const app::CorrectionDictionary>(
        app::load_dictionary(app::_dictionary_path()));
  } catch (const std::exception& failure) {
    err << app::folder_failure_text(failure) << "\n";
    return 1;
  }
  bool all_ok = true;
  std::set<std::string> said;
  for (const auto& file : options.files) {
    const Outcome outcome =
        transcribe_one(file, options, backend, dictionary, said, out, err, interrupted);
    if (outcome == Outcome::interrupted) {
      err << "Прервано.\n";
      return kInterruptedExitCode;
    }
    all_ok = outcome == Outcome::saved && all_ok;
  }
  return all_ok ? 0 : 1;
}

int run(const CliOptions& options, app::RecognizerBackend backend, std::ostream& out,
        std::ostream& err) {
  const std::atomic<bool> never{false};
  return run(options, std::move(backend), out, err, never);
}

int main_utf8(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CliOptions options;
  try {
    options = parse_arguments(args);
  } catch (const std::invalid_argument& e) {
    err << e.what() << "\n" << usage();
    return 2;
  }
  if (options.help) {
    out << usage();
    return 0;
  }
  return run(options, app::default_backend(), out, err, interrupt_requested());
}

}  // namespace tools
