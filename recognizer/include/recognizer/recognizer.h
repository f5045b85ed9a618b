#pragma once
// The speech engine as its clients (the recognition job, the command-line tool) see it:
// load a Whisper model, transcribe a media file into timed segments produced one by one.
// Every failure is a RecognizerError whose message a user can read; a run stopped through the
// abort hook ends with the distinct RecognizerAborted.
//
// Threads and lifetimes:
// - A SpeechModel may be shared between threads: transcribe() may be called from several at
//   once, and each transcription gets state of its own (abort hook, decoder caches, scratch), so
//   they do not disturb one another and each gives what it would give alone. The loaded weights
//   are read-only and shared by all of them.
// - A SegmentStream belongs to one thread at a time: next() must not be called from two threads
//   at once (handing a stream to another thread between calls is fine).
// - A SegmentStream keeps alive what it needs of its model: it may outlive the SpeechModel that
//   made it, and destroying either at any point is safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace recognizer {

class RecognizerError : public std::runtime_error {
 public:
  // `detail` is the technical reason (a library's own text, often English): kept for the error
  // log, never shown as the message itself.
  explicit RecognizerError(const std::string& message, std::string detail = {})
      : std::runtime_error(message), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The model hub could not be reached at all (no network, no name resolution, connection
// refused): nothing was fetched, and nothing the hub says is known.
class ModelHubUnreachable : public RecognizerError {
 public:
  using RecognizerError::RecognizerError;
};

// The work stopped because its abort hook asked it to.
class RecognizerAborted : public RecognizerError {
 public:
  RecognizerAborted() : RecognizerError("Распознавание прервано.") {}
};

// Asked between short units of long work: between audio packets, encoder layers, decoder steps
// and windows, model tensors, and download progress reports, so that the call under way ends
// with RecognizerAborted within a second of the hook first answering true. It is called from the
// working threads: it must be cheap and safe to call from any thread (reading an atomic flag is
// the usual form). Empty: the work is never aborted.
using AbortHook = std::function<bool()>;

struct ModelOptions {
  std::string device = "cpu";
  std::string compute_type = "int8";  // "int8" or "float32"
  // The CPU threads each transcription computes with (two at once use twice as many).
  int cpu_threads = 1;
  // Cache folder for models loaded by size name (hub cache layout inside it).
  std::filesystem::path download_root;
  bool local_files_only = false;
  // Base address of the model hub; empty means the public one. Tests point it at 127.0.0.1.
  std::string hub_base_url;
  // Stops loading or fetching the model.
  AbortHook abort_requested;
  // The voice activity network's weights file (silero_vad_v6.onnx), read when a transcription
  // first needs it. The engine looks nowhere else: locate_vad_weights finds or fetches it. Empty
  // when none could be had, for the reason in vad_weights_problem; the signal detector then
  // stands in.
  std::filesystem::path vad_weights;
  std::string vad_weights_problem;
  // Where locate_vad_weights fetches them from; empty means their published address. Tests use
  // 127.0.0.1.
  std::string vad_weights_url;
};

// How speech is told from the rest when voice filtering is on: the Silero VAD v6 network (as the
// reference pipeline does), or our own detector that works from the signal's levels alone and
// stands in when the network's weights cannot be had.
enum class VadMethod { silero, signal };

// The rules that cut speech chunks from the detector's probabilities, with the reference
// pipeline's defaults.
struct VadOptions {
  double threshold = 0.5;
  // Probability below which speech counts as paused; none means threshold − 0.15 (but at least
  // 0.01).
  std::optional<double> neg_threshold;
  int min_speech_duration_ms = 0;
  double max_speech_duration_s = std::numeric_limits<double>::infinity();
  int min_silence_duration_ms = 2000;
  int speech_pad_ms = 400;
};

struct TranscribeOptions {
  std::optional<std::string> language;  // none: detect it
  bool vad_filter = true;
  VadMethod vad_method = VadMethod::silero;
  VadOptions vad_parameters;
  int beam_size = 5;
  std::string initial_prompt;
  // Stops transcribe() and every later next() of its segments.
  AbortHook abort_requested;
};

struct Segment {
  int id = 0;
  int64_t seek = 0;
  double start = 0.0;  // seconds from the start of the audio
  double end = 0.0;
  std::string text;  // as decoded, untrimmed
  std::vector<int> tokens;
  double temperature = 0.0;
  double avg_logprob = 0.0;
  double compression_ratio = 0.0;
  double no_speech_prob = 0.0;
};

struct TranscriptionInfo {
  std::string language;
  double language_probability = 0.0;
  double duration = 0.0;  // length of the file's audio before voice filtering
  double duration_after_vad = 0.0;
  // Set when the signal detector stood in for the Silero network: why, in a sentence for the
  // user.
  std::string vad_notice;
  // Damaged packets and frames of the file's audio that were left out; 0 for an intact file.
  int64_t skipped_damaged = 0;
};

// Segments in time order, decoded lazily: each call to next() advances decoding as far as the
// next segment. next() returns nothing once the audio is exhausted and throws RecognizerError on
// failure. See the top of this file for threads and lifetime.
class SegmentStream {
 public:
  virtual ~SegmentStream() = default;
  virtual std::optional<Segment> next() = 0;
};

struct Transcription {
  TranscriptionInfo info;
  std::unique_ptr<SegmentStream> segments;
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual Transcription transcribe(const std::filesystem::path& media,
                                   const TranscribeOptions& options) = 0;
};

// A model folder: converted (model.bin, config.json, vocabulary, tokenizer.json) or a hub
// checkpoint in the transformers layout.
std::unique_ptr<SpeechModel> load_model_from_folder(const std::filesystem::path& folder,
                                                    const ModelOptions& options);

// A model by its size name ("small") or hub repository id ("openai/whisper-small"): found in
// options.download_root or fetched into it (locate_model), then loaded.
std::unique_ptr<SpeechModel> load_model_by_name(const std::string& model_name,
                                                const ModelOptions& options);

// The folder of a model named as load_model_by_name takes it: a complete cached copy, else
// fetched from the hub unless options.local_files_only. ModelHubUnreachable when the hub could
// not be reached; RecognizerError saying why otherwise.
std::filesystem::path locate_model(const std::string& model_name, const ModelOptions& options);

// The voice activity network's weights for a run with `options`: options.vad_weights (beside
// the program) when it holds the published file, else the copy in options.download_root,
// fetched there first unless options.local_files_only. RecognizerError saying why none could
// be had.
std::filesystem::path locate_vad_weights(const ModelOptions& options);

// Nothing when load_model_by_name could take `model_name` (a known size name, or a repository id
// in the hub's characters); otherwise RecognizerError saying why, without any network access.
void check_model_name(const std::string& model_name);

// The container's overall duration in seconds; 0 when it reports none or cannot be read.
double probe_duration(const std::filesystem::path& media) noexcept;

}  // namespace recognizer
