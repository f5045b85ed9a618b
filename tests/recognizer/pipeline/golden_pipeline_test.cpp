// Whole transcriptions of the reference audio with the shared "mini-a" model, compared with the
// reference pipeline's runs (language given and detected; no voice filtering; then with it).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "media/audio_decoder.h"
#include "pipeline/whisper_engine.h"
#include "recognizer/recognizer.h"

namespace recognizer {
namespace {

constexpr const char* kPrompt = "Золтив, транскрибатор, субтитры, Whisper.";

struct GoldenRun {
  const char* audio;  // a | d
  const char* compute_type;
  const char* language;  // "ru" or "auto"
};

nlohmann::json load_reference(const std::filesystem::path& dir, const GoldenRun& run) {
  std::ifstream in(dir / "fw" /
                   (std::string("fw_audio_") + run.audio + "_" + run.compute_type + "_" +
                    run.language + ".json"));
  return nlohmann::json::parse(in);
}

std::filesystem::path audio_file(const std::filesystem::path& dir, const std::string& audio) {
  return dir / "audio" / (audio == "a" ? "audio_a_ru_en_62s.wav" : "audio_d_ru_9s.wav");
}

std::vector<Segment> transcribe_all(const std::filesystem::path& dir, const GoldenRun& run,
                                    bool vad, TranscriptionInfo& info) {
  ModelOptions model_options;
  model_options.compute_type = run.compute_type;
  auto model = load_model_from_folder(dir / "models" / "mini-a", model_options);
  TranscribeOptions options;
  if (std::string(run.language) != "auto") options.language = run.language;
  options.vad_filter = vad;
  options.initial_prompt = kPrompt;
  Transcription t = model->transcribe(audio_file(dir, run.audio), options);
  info = t.info;
  std::vector<Segment> out;
  while (auto s = t.segments->next()) out.push_back(std::move(*s));
  return out;
}

void expect_segments_equal(const std::vector<Segment>& segments, const nlohmann::json& expected) {
  ASSERT_EQ(segments.size(), expected.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i + 1));
    const auto& e = expected[i];
    EXPECT_EQ(segments[i].id, e["id"].get<int>());
    EXPECT_EQ(segments[i].seek, e["seek"].get<int64_t>());
    EXPECT_NEAR(segments[i].start, e["start"].get<double>(), 1e-9);
    EXPECT_NEAR(segments[i].end, e["end"].get<double>(), 1e-9);
    EXPECT_EQ(segments[i].text, e["text"].get<std::string>());
    EXPECT_EQ(segments[i].tokens, e["tokens"].get<std::vector<int>>());
    EXPECT_NEAR(segments[i].avg_logprob, e["avg_logprob"].get<double>(), 1e-4);
    EXPECT_NEAR(segments[i].compression_ratio, e["compression_ratio"].get<double>(), 1e-4);
    EXPECT_NEAR(segments[i].no_speech_prob, e["no_speech_prob"].get<double>(), 1e-5);
    EXPECT_EQ(segments[i].temperature, e["temperature"].get<double>());
  }
}

class Float32Pipeline : public ::testing::TestWithParam<GoldenRun> {};

TEST_P(Float32Pipeline, EverySegmentEqualsTheReference) {
  ZT_REQUIRE_GOLDEN(golden);
  const auto dir = golden / "pipeline";
  const GoldenRun& run = GetParam();
  const auto reference = load_reference(dir, run);
  TranscriptionInfo info;
  const auto segments = transcribe_all(dir, run, false, info);

  EXPECT_EQ(info.language, reference["info"]["language"].get<std::string>());
  EXPECT_NEAR(info.language_probability, reference["info"]["language_probability"].get<double>(),
              1e-4);
  EXPECT_DOUBLE_EQ(info.duration, reference["info"]["duration"].get<double>());
  expect_segments_equal(segments, reference["segments"]);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Float32Pipeline,
    ::testing::Values(GoldenRun{"a", "float32", "ru"}, GoldenRun{"a", "float32", "auto"},
                      GoldenRun{"d", "float32", "ru"}, GoldenRun{"d", "float32", "auto"}),
    [](const auto& info) { return std::string(info.param.audio) + "_" + info.param.language; });

class Int8Pipeline : public ::testing::TestWithParam<std::pair<GoldenRun, size_t>> {};

// int8 products round differently from the reference's, so tokens agree only up to the first
// low-margin step; after that only the structure is checked.
TEST_P(Int8Pipeline, AgreesUpToTheFirstDivergence) {
  ZT_REQUIRE_GOLDEN(golden);
  const auto dir = golden / "pipeline";
  const auto& [run, shared_tokens] = GetParam();
  const auto reference = load_reference(dir, run);
  TranscriptionInfo info;
  const auto segments = transcribe_all(dir, run, false, info);

  EXPECT_EQ(info.language, reference["info"]["language"].get<std::string>());
  EXPECT_NEAR(info.language_probability, reference["info"]["language_probability"].get<double>(),
              0.03);
  ASSERT_FALSE(segments.empty());
  std::vector<int> ours, theirs;
  for (const auto& s : segments)
    if (s.seek == 0) ours.insert(ours.end(), s.tokens.begin(), s.tokens.end());
  const auto window1 = reference["windows"][0]["tokens"].get<std::vector<int>>();
  // Segments carry the window's tokens up to its last complete timestamp pair.
  const size_t n = std::min(ours.size(), shared_tokens);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(std::vector<int>(ours.begin(), ours.begin() + static_cast<ptrdiff_t>(n)),
            std::vector<int>(window1.begin(), window1.begin() + static_cast<ptrdiff_t>(n)));
  EXPECT_NEAR(segments.front().no_speech_prob,
              reference["segments"][0]["no_speech_prob"].get<double>(), 0.03);
  EXPECT_NEAR(segments.front().avg_logprob, reference["segments"][0]["avg_logprob"].get<double>(),
              0.05);
  double previous_start = -1.0;
  for (const auto& s : segments) {
    EXPECT_EQ(s.temperature, 0.0);  // no fallback
    EXPECT_LE(s.start, s.end);
    EXPECT_GE(s.start, previous_start);
    previous_start = s.start;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Int8Pipeline,
                         ::testing::Values(std::pair{GoldenRun{"a", "int8", "ru"}, size_t{14}},
                                           std::pair{GoldenRun{"a", "int8", "auto"}, size_t{14}},
                                           std::pair{GoldenRun{"d", "int8", "ru"}, size_t{35}},
                                           std::pair{GoldenRun{"d", "int8", "auto"}, size_t{29}}),
                         [](const auto& info) {
                           return std::string(info.param.first.audio) + "_" +
                                  info.param.first.language;
                         });

std::vector<vad::SpeechChunk> reference_chunks(const std::filesystem::path& dir) {
  std::ifstream in(dir / "vad" / "vad_report.json");
  std::vector<vad::SpeechChunk> chunks;
  const auto report = nlohmann::json::parse(in);
  for (const auto& c : report["audio_a"]["chunks"])
    chunks.push_back({c["start"].get<int64_t>(), c["end"].get<int64_t>()});
  return chunks;
}

// The reference's filtered float32 run of audio A ("ru"): the model options and transcription
// options it used, and the comparison of a run with its segments and kept duration.
struct VadRun {
  std::filesystem::path dir;
  nlohmann::json reference;
  ModelOptions model_options;
  TranscribeOptions options;

  explicit VadRun(std::filesystem::path pipeline) : dir(std::move(pipeline)) {
    std::ifstream in(dir / "fw" / "fw_audio_a_float32_ru_vad.json");
    reference = nlohmann::json::parse(in);
    model_options.compute_type = "float32";
    options.language = "ru";
    options.initial_prompt = kPrompt;
  }

  void expect_reference(Transcription t) const {
    EXPECT_NEAR(t.info.duration_after_vad, reference["info"]["duration_after_vad"].get<double>(),
                1e-9);
    EXPECT_DOUBLE_EQ(t.info.duration, 62.0);
    std::vector<Segment> segments;
    while (auto s = t.segments->next()) segments.push_back(std::move(*s));
    expect_segments_equal(segments, reference["segments"]);
  }
};

// Given the reference detector's chunks, the filtered run (features of the joined speech, times
// mapped back to the file) must equal the reference exactly.
TEST(VadPipeline, ReferenceChunksGiveTheReferenceSegments) {
  ZT_REQUIRE_GOLDEN(golden);
  const VadRun run(golden / "pipeline");
  pipeline::WhisperEngine engine(run.dir / "models" / "mini-a", run.model_options);
  const auto samples = media::decode_audio(audio_file(run.dir, "a"));
  run.expect_reference(
      engine.transcribe_prepared(std::make_unique<pipeline::PreparedAudio>(
                                     pipeline::prepare_samples(samples, reference_chunks(run.dir))),
                                 run.options));
}

// With voice filtering on, as every user runs it: the Silero network finds the speech itself and
// the whole run equals the reference's.
TEST(VadPipeline, SileroRunEqualsTheReference) {
  ZT_REQUIRE_GOLDEN(golden);
  VadRun run(golden / "pipeline");
  run.model_options.vad_weights = run.dir / "vad" / "silero_vad_v6.onnx";
  run.model_options.local_files_only = true;
  auto model = load_model_from_folder(run.dir / "models" / "mini-a", run.model_options);
  Transcription t = model->transcribe(audio_file(run.dir, "a"), run.options);
  EXPECT_EQ(t.info.vad_notice, "");
  run.expect_reference(std::move(t));
}

// Our own detector is not the reference's: it must keep all the speech; how much else it keeps
// is printed for comparison (the reference keeps 37.664 s of 62 s).
TEST(VadPipeline, OwnDetectorKeepsAllSpeech) {
  ZT_REQUIRE_GOLDEN(golden);
  const auto dir = golden / "pipeline";
  const auto samples = media::decode_audio(audio_file(dir, "a"));
  const auto prepared = pipeline::prepare_samples(samples, pipeline::VoiceFilter{});
  std::ifstream in(dir / "audio" / "audio_layout.json");
  const auto layout = nlohmann::json::parse(in)["audio_a"]["layout"];
  double kept_speech = 0.0, speech = 0.0;
  for (const auto& part : layout) {
    if (part["kind"] != "speech") continue;
    const int64_t a = part["start_sample"], b = part["end_sample"];
    speech += static_cast<double>(b - a);
    for (const auto& c : prepared.chunks)
      kept_speech +=
          static_cast<double>(std::max<int64_t>(0, std::min(b, c.end) - std::max(a, c.start)));
  }
  std::cout << "own detector keeps " << prepared.kept_samples / 16000.0 << " s of "
            << prepared.samples / 16000.0 << " s in " << prepared.chunks.size() << " chunks, "
            << 100.0 * kept_speech / speech << " % of the speech\n";
  EXPECT_GT(kept_speech / speech, 0.98);
  EXPECT_LT(prepared.kept_samples, prepared.samples * 3 / 4);
}

}  // namespace
}  // namespace recognizer
