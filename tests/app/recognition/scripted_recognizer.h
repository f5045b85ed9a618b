#pragma once
// A stand-in for the speech engine: a test writes the script (probe result, model failure,
// segments, failure mid-stream), the job runs against it, and the test reads back what the job
// asked for. The backend's functions share the script, so it outlives a detached job.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/recognition/transcribe_worker.h"
#include "recognizer/recognizer.h"

namespace zt::test {

struct RecognizerScript {
  // What the fake world answers.
  double probe_seconds = 0.0;
  bool probe_throws = false;
  std::optional<std::filesystem::path> portable_dir;
  std::filesystem::path cache_dir = "/nonexistent/cache";
  unsigned processors = 8;
  std::optional<std::string> load_failure;
  double info_duration = 0.0;
  std::string vad_notice;
  std::optional<std::filesystem::path> portable_vad_weights;
  int64_t skipped_damaged = 0;
  std::vector<recognizer::Segment> segments;
  // Fails with this message when the stream is asked for segment number fail_at (0-based).
  std::optional<std::string> stream_failure;
  std::size_t fail_at = 0;
  // The stream works on segment number hold_at (0-based) until its abort hook answers true, then
  // ends with RecognizerAborted, as the engine does.
  std::optional<std::size_t> hold_at;

  // What the job asked for (written by the job's thread, read after the job has ended).
  std::mutex mutex;
  std::string loaded_by;  // "folder" or "name"
  std::string loaded_name;
  std::filesystem::path loaded_folder;
  recognizer::ModelOptions model_options;
  std::filesystem::path transcribed;
  recognizer::TranscribeOptions transcribe_options;
};

inline recognizer::Segment make_segment(double start, double end, std::string text) {
  recognizer::Segment segment;
  segment.start = start;
  segment.end = end;
  segment.text = std::move(text);
  return segment;
}

class ScriptedStream : public recognizer::SegmentStream {
 public:
  ScriptedStream(std::shared_ptr<RecognizerScript> script, recognizer::AbortHook abort_requested)
      : script_(std::move(script)), abort_requested_(std::move(abort_requested)) {}

  std::optional<recognizer::Segment> next() override {
    if (script_->hold_at && next_ == *script_->hold_at) {
      if (!abort_requested_) throw recognizer::RecognizerError("held without an abort hook");
      while (!abort_requested_()) std::this_thread::yield();
      throw recognizer::RecognizerAborted();
    }
    if (script_->stream_failure && next_ == script_->fail_at) {
      throw recognizer::RecognizerError(*script_->stream_failure);
    }
    if (next_ >= script_->segments.size()) return std::nullopt;
    return script_->segments[next_++];
  }

 private:
  std::shared_ptr<RecognizerScript> script_;
  recognizer::AbortHook abort_requested_;
  std::size_t next_ = 0;
};

class ScriptedModel : public recognizer::SpeechModel {
 public:
  explicit ScriptedModel(std::shared_ptr<RecognizerScript> script) : script_(std::move(script)) {}

  recognizer::Transcription transcribe(const std::filesystem::path& media,
                                       const recognizer::TranscribeOptions& options) override {
    {
      std::lock_guard lock(script_->mutex);
      script_->transcribed = media;
      script_->transcribe_options = options;
    }
    recognizer::Transcription transcription;
    transcription.info.duration = script_->info_duration;
    transcription.info.vad_notice = script_->vad_notice;
    transcription.info.skipped_damaged = script_->skipped_damaged;
    transcription.segments = std::make_unique<ScriptedStream>(script_, options.abort_requested);
    return transcription;
  }

 private:
  std::shared_ptr<RecognizerScript> script_;
};

inline app::RecognizerBackend scripted_backend(std::shared_ptr<RecognizerScript> script) {
  app::RecognizerBackend backend;
  backend.probe_duration = [script](const std::filesystem::path&) {
    if (script->probe_throws) throw std::runtime_error("probe failed");
    return script->probe_seconds;
  };
  const auto load =
      [script](
          std::string how, std::string name, std::filesystem::path folder,
          const recognizer::ModelOptions& options) -> std::unique_ptr<recognizer::SpeechModel> {
    {
      std::lock_guard lock(script->mutex);
      script->loaded_by = std::move(how);
      script->loaded_name = std::move(name);
      script->loaded_folder = std::move(folder);
      script->model_options = options;
    }
    if (script->load_failure) throw recognizer::RecognizerError(*script->load_failure);
    return std::make_unique<ScriptedModel>(script);
  };
  backend.load_model_from_folder = [load](const std::filesystem::path& folder,
                                          const recognizer::ModelOptions& options) {
    return load("folder", "", folder, options);
  };
  backend.load_model_by_name = [load](const std::string& name,
                                      const recognizer::ModelOptions& options) {
    return load("name", name, {}, options);
  };
  backend.portable_model_dir = [script] { return script->portable_dir; };
  backend.model_cache_dir = [script] { return script->cache_dir; };
  backend.portable_vad_weights = [script] { return script->portable_vad_weights; };
  // The file beside the program, as the real lookup takes it when it is the right one.
  backend.locate_vad_weights = [](const recognizer::ModelOptions& options) {
    if (options.vad_weights.empty())
      throw recognizer::RecognizerError("Файл весов детектора речи не найден.");
    return options.vad_weights;
  };
  backend.logical_processors = [script] { return script->processors; };
  return backend;
}

}  // namespace zt::test
