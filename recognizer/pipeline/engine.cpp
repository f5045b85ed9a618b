// The engine behind the public interface: a Whisper model folder loaded into our own network,
// transcribing a file window by window as its segments are asked for.

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "download/download.h"
#include "media/audio_decoder.h"
#include "model/whisper_weights.h"
#include "pipeline/prepared_audio.h"
#include "pipeline/window_decoder.h"
#include "recognizer/recognizer.h"
#include "tokenizer/tokenizer.h"
#include "transcriber_core/text_rules.h"
#include "whisper/language.h"
#include "whisper/whisper_network.h"

namespace recognizer {

namespace {

constexpr int64_t kWindowFrames = 3000;

// Segments of one file; the model must outlive it.
class FileSegments : public SegmentStream {
 public:
  FileSegments(std::unique_ptr<pipeline::PreparedAudio> audio,
               std::unique_ptr<pipeline::WindowDecoder> decoder)
      : audio_(std::move(audio)), decoder_(std::move(decoder)) {
    if (!audio_->chunks.empty()) map_.emplace(audio_->chunks);
  }

  std::optional<Segment> next() override {
    try {
      auto segment = decoder_->next();
      if (segment && map_) {
        segment->start = map_->get_original_time(segment->start);
        segment->end = map_->get_original_time(segment->end, true);
      }
      return segment;
    } catch (const RecognizerError&) {
      throw;
    } catch (const std::exception& e) {
      throw RecognizerError(std::string("Ошибка распознавания: ") + e.what());
    }
  }

 private:
  std::unique_ptr<pipeline::PreparedAudio> audio_;
  std::unique_ptr<pipeline::WindowDecoder> decoder_;
  std::optional<vad::SpeechTimestampsMap> map_;
};

class WhisperSpeechModel : public SpeechModel {
 public:
  WhisperSpeechModel(const std::filesystem::path& folder, const ModelOptions& options)
      : folder_(
            model::load_whisper_folder(folder, model::parse_compute_type(options.compute_type))),
        tokenizer_(tokenizer::Tokenizer::from_folder(folder)),
        network_(folder_.weights, std::max(1, options.cpu_threads)) {
    if (tokenizer_.vocab_size() != network_.vocab_size())
      throw RecognizerError("Словарь модели не соответствует её весам: " + folder.string());
  }

  Transcription transcribe(const std::filesystem::path& media,
                           const TranscribeOptions& options) override {
    try {
      return transcribe_file(media, options);
    } catch (const RecognizerError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw RecognizerError("Недостаточно памяти для распознавания файла: " + media.string());
    } catch (const std::exception& e) {
      throw RecognizerError(std::string("Ошибка распознавания: ") + e.what());
    }
  }

 private:
  Transcription transcribe_file(const std::filesystem::path& media,
                                const TranscribeOptions& options) {
    auto audio = std::make_unique<pipeline::PreparedAudio>(
        pipeline::prepare_audio(media, options.vad_filter));

    Transcription result;
    result.info.duration = media::duration_seconds(audio->samples);
    result.info.duration_after_vad = media::duration_seconds(audio->kept_samples);

    std::string language = options.language.value_or("");
    if (language == "auto") language.clear();
    if (!tokenizer_.is_multilingual()) {
      language = "en";
      result.info.language_probability = 1.0;
    } else if (language.empty()) {
      const auto [code, probability] = detect_language(*audio);
      language = code;
      result.info.language_probability = probability;
    } else {
      if (!tokenizer_.language_token(language))
        throw RecognizerError("Модель не знает язык «" + language + "».");
      result.info.language_probability = 1.0;
    }
    result.info.language = language;

    pipeline::WindowSettings settings;
    settings.tokens.eot = tokenizer_.eot();
    settings.tokens.sot = tokenizer_.sot();
    settings.tokens.no_timestamps = tokenizer_.no_timestamps();
    settings.tokens.timestamp_begin = tokenizer_.timestamp_begin();
    settings.tokens.no_speech = tokenizer_.no_speech();
    settings.sot_prev = tokenizer_.sot_prev();
    settings.sot_sequence = tokenizer_.sot_sequence(language, "transcribe");
    const std::string prompt = transcriber_core::trim(options.initial_prompt);
    if (!prompt.empty()) settings.initial_prompt = tokenizer_.encode(" " + prompt);
    const int default_suppression[] = {-1};
    settings.suppress_tokens = tokenizer_.suppressed_tokens(default_suppression);
    settings.suppress_begin = folder_.config.suppress_ids_begin;
    if (settings.suppress_begin.empty())
      settings.suppress_begin = {tokenizer_.encode(" ").front(), tokenizer_.eot()};
    settings.beam_size = std::max(1, options.beam_size);

    const pipeline::PreparedAudio* features = audio.get();
    auto decoder = std::make_unique<pipeline::WindowDecoder>(
        network_, audio->content_frames(),
        [features](int64_t seek, int64_t count, std::span<float> window) {
          const std::vector<float> mel = features->mel.window(seek, count);
          std::copy(mel.begin(), mel.end(), window.begin());
        },
        [this](std::span<const int32_t> ids) { return tokenizer_.decode(ids); },
        std::move(settings));
    result.segments = std::make_unique<FileSegments>(std::move(audio), std::move(decoder));
    return result;
  }

  std::pair<std::string, double> detect_language(const pipeline::PreparedAudio& audio) {
    const std::vector<float> mel =
        audio.mel.window(0, std::min<int64_t>(kWindowFrames, audio.mel.frames()));
    const auto window = network_.encode(mel);
    std::vector<int> lang_ids = folder_.config.lang_ids;
    if (lang_ids.empty())
      for (const auto& code : tokenizer_.language_codes())
        lang_ids.push_back(*tokenizer_.language_token(code));
    const auto scores = whisper::detect_language(network_, *window, tokenizer_.sot(), lang_ids);
    if (scores.empty()) throw RecognizerError("Модель не умеет определять язык.");
    auto code = tokenizer_.language_code(scores.front().token);
    if (!code) throw RecognizerError("Модель определила неизвестный язык.");
    // With a single detection window the most probable language is the answer even when its
    // probability is below one half.
    return {*code, scores.front().probability};
  }

  model::WhisperModelFolder folder_;
  tokenizer::Tokenizer tokenizer_;
  whisper::WhisperNetwork network_;
};

}  // namespace

std::unique_ptr<SpeechModel> load_model_from_folder(const std::filesystem::path& folder,
                                                    const ModelOptions& options) {
  if (options.device != "cpu")
    throw RecognizerError("Поддерживается только устройство cpu, а не «" + options.device + "».");
  try {
    return std::make_unique<WhisperSpeechModel>(folder, options);
  } catch (const RecognizerError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw RecognizerError("Недостаточно памяти для загрузки модели: " + folder.string());
  } catch (const std::exception& e) {
    throw RecognizerError("Не удалось загрузить модель из " + folder.string() + ": " + e.what());
  }
}

std::unique_ptr<SpeechModel> load_model_by_name(const std::string& size_name,
                                                const ModelOptions& options) {
  return load_model_from_folder(download::ensure_model(size_name, options), options);
}

}  // namespace recognizer
