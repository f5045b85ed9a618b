#include "pipeline/whisper_engine.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "features/log_mel.h"
#include "media/audio_decoder.h"
#include "pipeline/abort_checks.h"
#include "transcriber_core/text_rules.h"
#include "transcriber_core/utf8_path.h"
#include "whisper/language.h"

namespace recognizer::pipeline {

namespace {

constexpr int64_t kWindowFrames = 3000;

// Every failure leaves the engine as a RecognizerError with a message a user can read.
template <typename Body>
auto readable_failures(const std::string& subject, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const RecognizerError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw RecognizerError("Недостаточно памяти для распознавания: " + subject);
  } catch (const std::exception& e) {
    throw RecognizerError("Ошибка распознавания (" + subject + "): " + e.what());
  }
}

}  // namespace

FileSegments::FileSegments(std::unique_ptr<PreparedAudio> audio,
                           std::unique_ptr<decoding::SpeechNetwork> network,
                           std::unique_ptr<WindowDecoder> decoder)
    : audio_(std::move(audio)), network_(std::move(network)), decoder_(std::move(decoder)) {
  if (!audio_->chunks.empty()) map_.emplace(audio_->chunks);
}

std::optional<Segment> FileSegments::next() {
  return readable_failures("фрагмент", [&] {
    auto segment = decoder_->next();
    if (segment && map_) {
      segment->start = map_->get_original_time(segment->start);
      segment->end = map_->get_original_time(segment->end, true);
    }
    return segment;
  });
}

WhisperEngine::WhisperEngine(const std::filesystem::path& folder, const ModelOptions& options)
    : voice_filters_(options),
      folder_(model::load_whisper_folder(folder, model::parse_compute_type(options.compute_type),
                                         options.abort_requested)),
      tokenizer_(
          std::make_shared<const tokenizer::Tokenizer>(tokenizer::Tokenizer::from_folder(folder))),
      network_(std::make_shared<const whisper::LoadedNetwork>(std::move(folder_.weights))),
      threads_(std::max(1, options.cpu_threads)) {
  if (tokenizer_->vocab_size() != network_->dims().n_vocab)
    throw RecognizerError("Словарь модели не соответствует её весам: «" +
                          transcriber_core::path_to_utf8(folder) + "».");
  if (!features::supported_mel_bins(network_->dims().n_mels)) {
    throw RecognizerError("Модель в «" + transcriber_core::path_to_utf8(folder) +
                          "» рассчитана на " + std::to_string(network_->dims().n_mels) +
                          " мел-полос, а программа умеет считать признаки с 80 и 128.");
  }
}

Transcription WhisperEngine::transcribe(const std::filesystem::path& media,
                                        const TranscribeOptions& options) {
  return readable_failures("«" + transcriber_core::path_to_utf8(media) + "»", [&] {
    std::string notice;
    const std::optional<VoiceFilter> filter = voice_filters_.choose(options, notice);
    Transcription result =
        transcribe_prepared(std::make_unique<PreparedAudio>(prepare_source(
                                aborting_source(file_source(media), options.abort_requested),
                                filter, std::nullopt, network_->dims().n_mels)),
                            options);
    result.info.vad_notice = notice;
    return result;
  });
}

Transcription WhisperEngine::transcribe_prepared(std::unique_ptr<PreparedAudio> audio,
                                                 const TranscribeOptions& options,
                                                 const PreparedRunOverrides& overrides) {
  if (audio->mel_bins != network_->dims().n_mels)
    throw std::invalid_argument("audio prepared for another number of mel bins");

  // Every later encoder pass and decoder step of this transcription asks the hook.
  auto own_network = std::make_unique<whisper::WhisperNetwork>(network_, threads_);
  own_network->set_layer_check(
      [abort_requested = options.abort_requested] { throw_if_aborted(abort_requested); });
  std::unique_ptr<decoding::SpeechNetwork> network =
      aborting_network(std::move(own_network), options.abort_requested);

  Transcription result;
  result.info.duration = media::duration_seconds(audio->samples);
  result.info.duration_after_vad = media::duration_seconds(audio->kept_samples);
  result.info.skipped_damaged = audio->skipped_damaged;

  std::string language = options.language.value_or("");
  std::unique_ptr<decoding::EncodedWindow> first_window;
  if (language == "auto") language.clear();
  if (!tokenizer_->is_multilingual()) {
    language = "en";
    result.info.language_probability = 1.0;
  } else if (language.empty()) {
    DetectedLanguage detected = detect_language(*audio, *network);
    language = detected.code;
    result.info.language_probability = detected.probability;
    first_window = std::move(detected.first_window);
  } else {
    if (!tokenizer_->language_token(language))
      throw RecognizerError("Модель не знает язык «" + language + "».");
    result.info.language_probability = 1.0;
  }
  result.info.language = language;

  WindowSettings settings;
  settings.tokens.eot = tokenizer_->eot();
  settings.tokens.sot = tokenizer_->sot();
  settings.tokens.no_timestamps = tokenizer_->no_timestamps();
  settings.tokens.timestamp_begin = tokenizer_->timestamp_begin();
  settings.tokens.no_speech = tokenizer_->no_speech();
  settings.sot_prev = tokenizer_->sot_prev();
  settings.sot_sequence = tokenizer_->sot_sequence(language, "transcribe");
  const std::string prompt = transcriber_core::trim(options.initial_prompt);
  if (!prompt.empty()) settings.initial_prompt = tokenizer_->encode(" " + prompt);
  const int default_suppression[] = {-1};
  settings.suppress_tokens = tokenizer_->suppressed_tokens(default_suppression);
  settings.suppress_begin = folder_.config.suppress_ids_begin;
  if (settings.suppress_begin.empty())
    settings.suppress_begin = {tokenizer_->encode(" ").front(), tokenizer_->eot()};
  settings.beam_size = std::max(1, options.beam_size);
  settings.forced_tokens_per_window = overrides.forced_tokens_per_window;

  PreparedAudio* features = audio.get();
  auto decoder = std::make_unique<WindowDecoder>(
      *network, audio->content_frames(),
      [features](int64_t seek, int64_t count, std::span<float> window) {
        features->window(seek, count, window);
      },
      [tokenizer = tokenizer_](std::span<const int32_t> ids) { return tokenizer->decode(ids); },
      std::move(settings));
  if (first_window) decoder->reuse_first_window(std::move(first_window));
  result.segments =
      std::make_unique<FileSegments>(std::move(audio), std::move(network), std::move(decoder));
  return result;
}

WhisperEngine::DetectedLanguage WhisperEngine::detect_language(PreparedAudio& audio,
                                                               decoding::SpeechNetwork& network) {
  const int64_t frames = std::min<int64_t>(kWindowFrames, audio.frames);
  const std::vector<float> mel = audio.window(0, frames);
  auto window = network.encode(mel);
  std::vector<int> lang_ids = folder_.config.lang_ids;
  if (lang_ids.empty())
    for (const auto& code : tokenizer_->language_codes())
      lang_ids.push_back(*tokenizer_->language_token(code));
  const auto scores = whisper::detect_language(network, *window, tokenizer_->sot(), lang_ids);
  if (scores.empty()) throw RecognizerError("Модель не умеет определять язык.");
  const auto code = tokenizer_->language_code(scores.front().token);
  if (!code) throw RecognizerError("Модель определила неизвестный язык.");
  // With a single detection window the most probable language is the answer even when its
  // probability is below one half.
  DetectedLanguage detected{*code, scores.front().probability, nullptr};
  // Beyond 30 s the detection window holds the same frames as the first window to transcribe
  // (shorter audio adds the extra end frame that only detection sees).
  if (frames == kWindowFrames && audio.content_frames() >= kWindowFrames)
    detected.first_window = std::move(window);
  return detected;
}

}  // namespace recognizer::pipeline
