#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "npy.h"
#include "vad/vad.h"

namespace recognizer::vad {
namespace {

// A probability sequence written as runs: {value, number of windows}.
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
  std::vector<float> out;
  for (const auto& [value, count] : parts)
    out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

constexpr int64_t W = kWindowSamples;

struct ChunkCase {
  const char* name;
  std::vector<float> probabilities;
  int64_t audio_length;
  VadOptions options;
  std::vector<SpeechChunk> expected;
};

TEST(SpeechChunks, FollowTheChunkingRules) {
  VadOptions max_speech_3s;
  max_speech_3s.max_speech_duration_s = 3.0;  // 48000 − 512 − 12800 = 34688 samples
  VadOptions min_speech_1s;
  min_speech_1s.min_speech_duration_ms = 1000;
  VadOptions no_pad;
  no_pad.speech_pad_ms = 0;

  const std::vector<ChunkCase> cases = {
      {"nothing above the threshold", runs({{0.49f, 200}}), 200 * W, {}, {}},
      {"empty", {}, 0, {}, {}},
      // Starts at window 100; the pause starts at window 110 and closes the chunk 64 windows on.
      {"one word in silence",
       runs({{0.0f, 100}, {0.9f, 10}, {0.0f, 100}}),
       210 * W,
       {},
       {{100 * W - 6400, 110 * W + 6400}}},
      {"speech up to the end closes at the audio length",
       runs({{0.0f, 100}, {0.9f, 20}}),
       120 * W - 100,
       {},
       {{100 * W - 6400, 120 * W - 100}}},
      {"the first pad stops at zero",
       runs({{0.0f, 3}, {0.9f, 5}, {0.0f, 70}}),
       78 * W,
       {},
       {{0, 8 * W + 6400}}},
      // 63 low windows: 63·512 = 32256 ≥ 32000 would be reached only at the 64th.
      {"a pause of 63 windows does not split",
       runs({{0.0f, 100}, {0.9f, 10}, {0.1f, 63}, {0.9f, 10}, {0.0f, 100}}),
       283 * W,
       {},
       {{100 * W - 6400, 183 * W + 6400}}},
      {"a pause of 64 windows splits with full padding",
       runs({{0.0f, 100}, {0.9f, 10}, {0.1f, 64}, {0.9f, 10}, {0.0f, 100}}),
       284 * W,
       {},
       {{100 * W - 6400, 110 * W + 6400}, {174 * W - 6400, 184 * W + 6400}}},
      {"values between the thresholds neither end nor restart speech",
       runs({{0.0f, 100}, {0.9f, 10}, {0.4f, 100}, {0.0f, 100}}),
       310 * W,
       {},
       {{100 * W - 6400, 210 * W + 6400}}},
      {"values between the thresholds do not cancel a pause",
       runs({{0.0f, 10}, {0.9f, 10}, {0.1f, 30}, {0.4f, 40}, {0.0f, 10}}),
       100 * W,
       {},
       {{0, 20 * W + 6400}}},
      {"without padding the chunks are exactly the speech",
       runs({{0.9f, 10}, {0.0f, 64}, {0.9f, 10}, {0.0f, 70}}),
       154 * W,
       no_pad,
       {{0, 10 * W}, {74 * W, 84 * W}}},
      {"chunks closer than two pads meet halfway",
       runs({{0.9f, 10}, {0.0f, 64}, {0.9f, 10}, {0.0f, 70}}),
       154 * W - 1,
       [] {
         VadOptions o;
         o.speech_pad_ms = 1100;  // 17600 samples, more than half the 32768-sample gap
         return o;
       }(),
       {{0, 10 * W + 16384}, {74 * W - 16384, 84 * W + 17600}}},
      {"chunks no longer than min speech are dropped",
       runs({{0.0f, 10}, {0.9f, 31}, {0.0f, 70}, {0.9f, 32}, {0.0f, 70}}),
       213 * W,
       min_speech_1s,
       {{111 * W - 6400, 143 * W + 6400}}},
      // Over-long speech is cut at the last pause longer than 98 ms before the limit, or at the
      // limit itself when there was none; close chunks then share their gaps.
      {"over-long speech splits at an earlier pause, then at the limit",
       runs({{0.9f, 30}, {0.1f, 5}, {0.9f, 100}, {0.0f, 70}}),
       205 * W,
       max_speech_3s,
       {{0, 30 * W + 1280}, {35 * W - 1280, 103 * W + 256}, {104 * W - 256, 135 * W + 6400}}},
      // The limit comes at window 68, 8 windows into a pause that began at window 60.
      {"over-long speech reaching its limit in a pause ends there and waits for new speech",
       runs({{0.9f, 60}, {0.1f, 20}, {0.9f, 10}, {0.0f, 70}}),
       160 * W,
       max_speech_3s,
       {{0, 60 * W + 5120}, {80 * W - 5120, 90 * W + 6400}}},
      {"over-long speech without a pause is cut at the limit",
       runs({{0.9f, 100}, {0.0f, 70}}),
       170 * W,
       max_speech_3s,
       {{0, 68 * W + 256}, {69 * W - 256, 100 * W + 6400}}},
  };
  for (const ChunkCase& c : cases)
    EXPECT_EQ(speech_chunks(c.probabilities, c.audio_length, c.options), c.expected) << c.name;
}

// The reference detector's probabilities cut with the same rules give the reference's chunks.
TEST(SpeechChunks, ReproduceTheReferenceChunksFromItsProbabilities) {
  ZT_REQUIRE_GOLDEN(dir);
  std::ifstream report_file(dir / "pipeline" / "vad" / "vad_report.json");
  ASSERT_TRUE(report_file.good());
  const nlohmann::json report = nlohmann::json::parse(report_file);
  for (const std::string audio : {"a", "d"}) {
    const auto probabilities =
        zt::test::load_npy(dir / "pipeline" / "vad" / ("vad_probs_audio_" + audio + ".npy"));
    const nlohmann::json& entry = report.at("audio_" + audio);
    const int64_t samples = entry.at("samples").get<int64_t>();
    EXPECT_EQ(static_cast<int64_t>(probabilities.data.size()), window_count(samples));
    std::vector<SpeechChunk> expected;
    for (const auto& chunk : entry.at("chunks"))
      expected.push_back({chunk.at("start").get<int64_t>(), chunk.at("end").get<int64_t>()});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(speech_chunks(probabilities.data, samples), expected) << audio;
  }
}

TEST(CollectChunks, ConcatenatesTheChunksInOrder) {
  const std::vector<float> audio = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<SpeechChunk> chunks = {{1, 3}, {5, 6}, {8, 10}};
  EXPECT_EQ(collect_chunks(audio, chunks), (std::vector<float>{1, 2, 5, 8, 9}));
  EXPECT_TRUE(collect_chunks(audio, {}).empty());
}

}  // namespace
}  // namespace recognizer::vad
