#pragma once
// The engine behind the public interface: a Whisper model folder loaded into our own network,
// transcribing a file window by window as its segments are asked for. The extra entry points let
// tests and benchmarks feed prepared audio and look at where the time goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "model/whisper_weights.h"
#include "pipeline/prepared_audio.h"
#include "pipeline/voice_filter.h"
#include "pipeline/window_decoder.h"
#include "recognizer/recognizer.h"
#include "tokenizer/tokenizer.h"
#include "whisper/whisper_network.h"

namespace recognizer::pipeline {

// Segments of one file. It owns its transcription's network (the weights it shares with the
// engine's other transcriptions stay alive with it), so it may outlive the engine.
class FileSegments : public SegmentStream {
 public:
  // `network` is the one `decoder` runs on.
  FileSegments(std::unique_ptr<PreparedAudio> audio,
               std::unique_ptr<decoding::SpeechNetwork> network,
               std::unique_ptr<WindowDecoder> decoder);
  std::optional<Segment> next() override;
  const WindowTimings& timings() const { return decoder_->timings(); }

 private:
  std::unique_ptr<PreparedAudio> audio_;
  // Declared before the decoder, which runs on it, so that it is destroyed after.
  std::unique_ptr<decoding::SpeechNetwork> network_;
  std::unique_ptr<WindowDecoder> decoder_;
  std::optional<vad::SpeechTimestampsMap> map_;
};

// What a benchmark changes in one transcription; the program itself never sets any of it.
struct PreparedRunOverrides {
  // End-of-text is suppressed and each window generates exactly this many tokens.
  std::optional<int> forced_tokens_per_window;
};

// The loaded weights, tokenizer and configuration are shared read-only by every transcription;
// each transcription gets a network of its own over them (kernel scratch, decoder caches, its
// abort hook), so any number may run at once on different threads.
class WhisperEngine : public SpeechModel {
 public:
  WhisperEngine(const std::filesystem::path& folder, const ModelOptions& options);

  Transcription transcribe(const std::filesystem::path& media,
                           const TranscribeOptions& options) override;
  // The same on audio already decoded (and filtered); options.vad_filter is not consulted.
  // The segment stream is a FileSegments.
  Transcription transcribe_prepared(std::unique_ptr<PreparedAudio> audio,
                                    const TranscribeOptions& options,
                                    const PreparedRunOverrides& overrides = {});

 private:
  struct DetectedLanguage {
    std::string code;
    double probability = 0.0;
    // The encoded detection window when it is exactly the first transcription window.
    std::unique_ptr<decoding::EncodedWindow> first_window;
  };
  DetectedLanguage detect_language(PreparedAudio& audio, decoding::SpeechNetwork& network);

  VoiceFilterChoice voice_filters_;
  model::WhisperModelFolder folder_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  std::shared_ptr<const whisper::LoadedNetwork> network_;
  int threads_;
};

}  // namespace recognizer::pipeline
