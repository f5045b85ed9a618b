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
#include <vector>

namespace recognizer {

class RecognizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  // The voice activity network's weights (silero_vad_v6.onnx), looked for when a transcription
  // first needs them: this file first (the one shipped beside the program), then the same name
  // in download_root, where they are fetched to unless local_files_only.
  std::filesystem::path vad_weights;
  // Where they are fetched from; empty means their published address. Tests use 127.0.0.1.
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

// A converted model folder (model.bin, config.json, vocabulary.txt, tokenizer.json).
std::unique_ptr<SpeechModel> load_model_from_folder(const std::filesystem::path& folder,
                                                    const ModelOptions& options);

// A model by its size name ("small"): found in options.download_root or fetched into it.
std::unique_ptr<SpeechModel> load_model_by_name(const std::string& size_name,
                                                const ModelOptions& options);

// Nothing when load_model_by_name knows `size_name`; otherwise RecognizerError listing the size
// names it knows.
void check_model_name(const std::string& size_name);

// The container's overall duration in seconds; 0 when it reports none or cannot be read.
double probe_duration(const std::filesystem::path& media) noexcept;

}  // namespace recognizer
