// Whole-file transcription speed and memory on a generated model.
//
//   pipeline_bench [--dims small|tiny] [--minutes M] [--tokens N] [--threads T] [--windows W]
//                  [--no-vad] [--compute-type int8|float32] [--work DIR] [--input FILE]
//                  [--features-only] [--vad-weights FILE]
//
// Writes a generated model and a recording (synthesised speech with pauses, repeated to M
// minutes) into the work folder, then transcribes it with every window forced to N tokens.
// Prints the real-time factor, the time per window split into encoder / decoder / the rest, and
// the resident memory after loading and at its peak. --windows stops after W windows (for the
// memory of a long file without decoding all of it). --input transcribes the given file instead
// of the generated recording. --features-only loads no model: it prepares the file and cuts
// every window in order, timing the readings of the audio that prepare it and that produce the
// windows' features. --vad-weights finds speech with the Silero network of that file instead of
// the signal detector.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "features/log_mel.h"
#include "pipeline/whisper_engine.h"
#include "process_stats.h"
#include "tools/make-test-model/test_model.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

}  // namespace

// The audio passes alone: preparing (length, speech, features' maximum), then the frames of every
// window as the window loop would ask for them when no window ends early.
int features_only(const fs::path& recording, bool vad, const fs::path& vad_weights) {
  std::optional<recognizer::pipeline::VoiceFilter> filter;
  if (vad) {
    filter.emplace();
    if (!vad_weights.empty())
      filter->silero = std::make_shared<const recognizer::vad::SileroWeights>(
          recognizer::vad::load_silero_weights(vad_weights));
  }
  const double rss_before = bench::resident_mb();
  double cpu = bench::processor_seconds();
  auto start = Clock::now();
  recognizer::pipeline::PreparedAudio audio =
      recognizer::pipeline::prepare_audio(recording, filter);
  const double prepare_cpu = bench::processor_seconds() - cpu;
  const double prepare_wall = since(start);
  cpu = bench::processor_seconds();
  start = Clock::now();
  std::vector<float> window(static_cast<size_t>(recognizer::features::kMelBins) *
                            recognizer::features::kWindowFrames);
  int windows = 0;
  for (int64_t seek = 0; seek < audio.content_frames(); seek += 3000, ++windows)
    audio.window(seek, std::min<int64_t>(3000, audio.content_frames() - seek), window);
  std::printf("audio %.1f s, after VAD %.1f s (VAD %s); %d windows\n",
              static_cast<double>(audio.samples) / 16000.0,
              static_cast<double>(audio.kept_samples) / 16000.0, vad ? "on" : "off", windows);
  std::printf(
      "preparing: processor %.2f s (wall %.2f s); every window's features: processor %.2f s "
      "(wall %.2f s)\n",
      prepare_cpu, prepare_wall, bench::processor_seconds() - cpu, since(start));
  std::printf("resident MB: before %.0f, peak %.0f\n", rss_before, bench::peak_resident_mb());
  return 0;
}

int main(int argc, char** argv) {
  std::string dims = "small", compute_type = "int8";
  double minutes = 10.0;
  int tokens = 100, threads = 1, max_windows = -1;
  bool vad = true, only_features = false;
  fs::path input, vad_weights;
  fs::path work = fs::temp_directory_path() / "zt_pipeline_bench";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--dims")
      dims = next();
    else if (arg == "--minutes")
      minutes = std::stod(next());
    else if (arg == "--tokens")
      tokens = std::stoi(next());
    else if (arg == "--threads")
      threads = std::stoi(next());
    else if (arg == "--windows")
      max_windows = std::stoi(next());
    else if (arg == "--no-vad")
      vad = false;
    else if (arg == "--compute-type")
      compute_type = next();
    else if (arg == "--work")
      work = next();
    else if (arg == "--input")
      input = next();
    else if (arg == "--features-only")
      only_features = true;
    else if (arg == "--vad-weights")
      vad_weights = next();
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  fs::create_directories(work);

  const fs::path model_dir = work / ("model-" + dims);
  if (!only_features && !fs::exists(model_dir / "model.bin")) {
    recognizer::test_model::TestModelOptions options;
    options.dims =
        dims == "tiny" ? recognizer::test_model::tiny_dims() : recognizer::test_model::small_dims();
    recognizer::test_model::write_test_model(model_dir, options);
  }

  char name[64];
  std::snprintf(name, sizeof name, "recording-%.1fmin.wav", minutes);
  const fs::path recording = !input.empty() ? input : work / name;
  if (!fs::exists(recording)) {
    const fs::path clip = work / "clip.wav";
    run_or_die("espeak-ng -v ru -s 140 -w '" + clip.string() +
               "' 'Мы сварили суп из грибов и картошки. Ветер гонит листья по мокрым дорожкам "
               "парка. Летом мы часто ездим к бабушке в деревню.' && sox '" +
               clip.string() + "' -r 16000 '" + (work / "clip16.wav").string() + "' pad 0 2.5");
    run_or_die("sox '" + (work / "clip16.wav").string() + "' '" + recording.string() + "' repeat " +
               std::to_string(static_cast<int>(minutes * 60 / 10.0) + 1) + " trim 0 " +
               std::to_string(minutes * 60));
  }

  if (only_features) return features_only(recording, vad, vad_weights);

  const double rss_before = bench::resident_mb();
  auto start = Clock::now();
  recognizer::ModelOptions model_options;
  model_options.compute_type = compute_type;
  model_options.cpu_threads = threads;
  model_options.vad_weights = vad_weights;
  recognizer::pipeline::WhisperEngine engine(model_dir, model_options);
  const double load_seconds = since(start);
  const double rss_loaded = bench::resident_mb();
  const double peak_loaded = bench::peak_resident_mb();
  // The speech is found as a transcription of the file finds it.
  recognizer::pipeline::VoiceFilterChoice voice_filters(model_options);

  start = Clock::now();
  const double cpu_start = bench::processor_seconds();
  recognizer::TranscribeOptions options;
  options.language = "ru";
  options.vad_filter = vad;
  options.initial_prompt = "Золтив, транскрибатор, субтитры, таймкод.";
  std::string vad_notice;
  auto audio = std::make_unique<recognizer::pipeline::PreparedAudio>(
      recognizer::pipeline::prepare_audio(recording, voice_filters.choose(options, vad_notice)));
  recognizer::Transcription t =
      engine.transcribe_prepared(std::move(audio), options, {.forced_tokens_per_window = tokens});
  const double prepare_seconds = since(start);
  const double rss_prepared = bench::resident_mb();
  auto* segments = dynamic_cast<recognizer::pipeline::FileSegments*>(t.segments.get());
  int count = 0;
  while (segments->next()) {
    ++count;
    if (max_windows > 0 && segments->timings().windows >= max_windows) break;
  }
  const double total_seconds = since(start);
  const double total_cpu = bench::processor_seconds() - cpu_start;
  const auto& timings = segments->timings();
  const double audio_seconds = max_windows > 0
                                   ? std::min(t.info.duration_after_vad, 30.0 * timings.windows)
                                   : t.info.duration_after_vad;

  std::printf("model %s (%s), %d thread(s), %d tokens per window, VAD %s\n", dims.c_str(),
              compute_type.c_str(), threads, tokens, vad ? "on" : "off");
  std::printf("audio %.1f s, after VAD %.1f s; %d windows, %d segments\n", t.info.duration,
              t.info.duration_after_vad, timings.windows, count);
  std::printf("load %.2f s; decode+VAD+features %.2f s\n", load_seconds, prepare_seconds);
  std::printf("per window: encoder %.3f s, decoder %.3f s (%.1f ms per token), rest %.3f s\n",
              timings.encode_seconds / timings.windows, timings.decode_seconds / timings.windows,
              1000.0 * timings.decode_seconds / timings.windows / tokens,
              timings.other_seconds / timings.windows);
  std::printf("total %.1f s for %.1f s of kept audio: real-time factor %.3f\n", total_seconds,
              audio_seconds, total_seconds / audio_seconds);
  std::printf("processor time %.1f s: real-time factor by processor time %.3f\n", total_cpu,
              total_cpu / audio_seconds);
  std::printf(
      "resident MB: before load %.0f, after load %.0f (peak while loading %.0f), after "
      "preparing the file %.0f, peak %.0f\n",
      rss_before, rss_loaded, peak_loaded, rss_prepared, bench::peak_resident_mb());
  return 0;
}
