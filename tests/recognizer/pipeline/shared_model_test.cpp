// One loaded model serving several transcriptions: at once on two threads, one of them stopped
// while the other goes on, and a segment stream outliving the model that made it. Each must come
// out exactly as it does alone. scripts/test.sh also runs this under ThreadSanitizer, where a
// mutable part shared between transcriptions shows up as a race even when the results agree.

#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/whisper_engine.h"
#include "tools/make-test-model/test_model.h"

namespace recognizer::pipeline {
namespace {

namespace fs = std::filesystem;

// What a run produced, in a form gtest compares and prints.
using SegmentFields =
    std::tuple<int, int64_t, double, double, std::string, std::vector<int>, double, double>;
struct Outcome {
  std::string language;
  double language_probability = 0.0;
  std::vector<SegmentFields> segments;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << outcome.language << " (" << outcome.language_probability << "), "
       << outcome.segments.size() << " segments";
}

Outcome drain(Transcription transcription) {
  Outcome outcome{transcription.info.language, transcription.info.language_probability, {}};
  while (const auto segment = transcription.segments->next()) {
    outcome.segments.emplace_back(segment->id, segment->seek, segment->start, segment->end,
                                  segment->text, segment->tokens, segment->avg_logprob,
                                  segment->no_speech_prob);
  }
  return outcome;
}

// Gliding tones in noise, different for every seed: the random model hears each differently.
std::vector<float> sound(double seconds, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const double base = 150.0 + 40.0 * seed;
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double tone = std::sin(2.0 * std::numbers::pi * (base + 25.0 * std::fmod(t, 4.0)) * t);
    samples[n] = static_cast<float>(0.3 * tone) + noise(generator);
  }
  return samples;
}

struct Job {
  std::vector<float> samples;
  TranscribeOptions options;
};

// Two transcriptions that take different paths: two windows with language detection and a beam,
// one window with its language given, greedy, with a prompt.
std::vector<Job> two_jobs() {
  std::vector<Job> jobs(2);
  jobs[0].samples = sound(40.0, 1);
  jobs[0].options.beam_size = 2;
  jobs[1].samples = sound(12.0, 2);
  jobs[1].options.language = "ru";
  jobs[1].options.beam_size = 1;
  jobs[1].options.initial_prompt = "привет";
  return jobs;
}

Transcription start(WhisperEngine& engine, const Job& job) {
  return engine.transcribe_prepared(
      std::make_unique<PreparedAudio>(prepare_samples(job.samples, std::nullopt)), job.options);
}

class SharedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::path(::testing::TempDir()) / "shared_model";
    test_model::TestModelOptions options;
    options.tiny_vocabulary = true;
    // Random weights seldom end a window early; a short text context keeps each window's decoding
    // (half the context at most) short enough for the sanitizers.
    options.dims.n_text_ctx = 128;
    test_model::write_test_model(folder_, options);
  }

  // One thread per transcription: the kernels' own threads are not what is tested here, and the
  // OpenMP runtime is not instrumented for ThreadSanitizer.
  static std::unique_ptr<WhisperEngine> load() {
    ModelOptions options;
    options.cpu_threads = 1;
    return std::make_unique<WhisperEngine>(folder_, options);
  }

  static std::vector<Outcome> one_after_the_other(const std::vector<Job>& jobs) {
    const auto engine = load();
    std::vector<Outcome> outcomes;
    for (const Job& job : jobs) outcomes.push_back(drain(start(*engine, job)));
    // Random weights may leave a transcription without segments (differently between builds and
    // processor levels); the comparisons mean something only while some segments come out.
    size_t segments = 0;
    for (const Outcome& outcome : outcomes) segments += outcome.segments.size();
    EXPECT_GT(segments, 0u);
    return outcomes;
  }

  static inline fs::path folder_;
};

TEST_F(SharedModel, TwoTranscriptionsAtOnceComeOutAsOneAfterTheOther) {
  const std::vector<Job> jobs = two_jobs();
  const std::vector<Outcome> expected = one_after_the_other(jobs);

  const auto engine = load();
  std::vector<Outcome> outcomes(jobs.size());
  std::vector<std::string> failures(jobs.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          outcomes[i] = drain(start(*engine, jobs[i]));
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(outcomes[i], expected[i]);
  }
}

// The stop belongs to the transcription that asked for it: a later one started and stopped on the
// same model leaves the first one's remaining windows alone.
TEST_F(SharedModel, StoppingOneTranscriptionLeavesTheOtherRunning) {
  const std::vector<Job> jobs = two_jobs();
  const Outcome expected = one_after_the_other(jobs).front();

  const auto engine = load();
  Transcription running = start(*engine, jobs[0]);
  Job stopped = jobs[0];
  stopped.options.abort_requested = [] { return true; };
  EXPECT_THROW(drain(start(*engine, stopped)), RecognizerAborted);
  EXPECT_EQ(drain(std::move(running)), expected);
}

TEST_F(SharedModel, ASegmentStreamOutlivesItsModel) {
  const std::vector<Job> jobs = two_jobs();
  const Outcome expected = one_after_the_other(jobs).front();

  auto engine = load();
  Transcription transcription = start(*engine, jobs[0]);
  engine.reset();
  EXPECT_EQ(drain(std::move(transcription)), expected);
}

}  // namespace
}  // namespace recognizer::pipeline
