#include "pipeline/window_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../decoding/fake_step_model.h"

namespace recognizer::pipeline {
namespace {

using decoding::test::FakeStepModel;

// Text 0..19, end 20, start 21, language 22, task 23, previous-text 24, no-speech 25,
// no-timestamps 26, times 27.. (<|0.00|> .. <|30.00|>).
constexpr int32_t kEot = 20, kSot = 21, kLang = 22, kTask = 23, kPrev = 24, kNoSpeech = 25;
constexpr int32_t kTs = 27;
constexpr int kVocab = kTs + 1501;

int32_t at(double seconds) {
  return kTs + static_cast<int32_t>(std::lround(seconds / 0.02));
}

// How the fake network behaves on the window that starts at a given seek.
struct WindowScript {
  std::vector<int32_t> tokens;  // generated with certainty, then end-of-text
  float no_speech = 0.1f;
  bool uncertain = false;  // every token equally likely instead
};

class ScriptedWindow : public decoding::EncodedWindow {
 public:
  explicit ScriptedWindow(int64_t seek) : seek(seek) {}
  int64_t seek;
};

class ScriptedNetwork : public decoding::SpeechNetwork {
 public:
  explicit ScriptedNetwork(std::map<int64_t, WindowScript> scripts)
      : scripts_(std::move(scripts)) {}

  int n_mels() const override { return 2; }
  int vocab_size() const override { return kVocab; }
  int max_text_positions() const override { return 448; }

  std::unique_ptr<decoding::EncodedWindow> encode(std::span<const float> mel) override {
    encoded.push_back(static_cast<int64_t>(mel[0]));
    return std::make_unique<ScriptedWindow>(static_cast<int64_t>(mel[0]));
  }

  std::unique_ptr<decoding::StepModel> decoder(const decoding::EncodedWindow& window) override {
    // Windows without a script of their own are decoded with confidence.
    const auto it = scripts_.find(static_cast<const ScriptedWindow&>(window).seek);
    const WindowScript script =
        it != scripts_.end() ? it->second : WindowScript{{kTs, 4, kTs + 50}};
    ++decoders[static_cast<const ScriptedWindow&>(window).seek];
    return std::make_unique<FakeStepModel>(
        kVocab, [this, script](const std::vector<int32_t>& seq, std::span<float> out) {
          std::fill(out.begin(), out.end(), 0.0f);
          if (seq.back() == kSot) {
            prompts.push_back(seq);
            out[kNoSpeech] = std::log(script.no_speech / (1 - script.no_speech) * (kVocab - 1));
            return;
          }
          if (script.uncertain) return;
          size_t sot = 0;
          while (seq[sot] != kSot) ++sot;
          const size_t generated = seq.size() - sot - 3;
          out[generated < script.tokens.size() ? script.tokens[generated] : kEot] = 12.0f;
        });
  }

  std::vector<int64_t> encoded;
  std::map<int64_t, int> decoders;
  std::vector<std::vector<int32_t>> prompts;  // every prefix up to the start token

 private:
  std::map<int64_t, WindowScript> scripts_;
};

WindowSettings settings() {
  WindowSettings s;
  s.tokens.eot = kEot;
  s.tokens.sot = kSot;
  s.tokens.no_speech = kNoSpeech;
  s.tokens.no_timestamps = 26;
  s.tokens.timestamp_begin = kTs;
  s.sot_prev = kPrev;
  s.sot_sequence = {kSot, kLang, kTask};
  s.initial_prompt = {7, 8};
  s.suppress_tokens = {kSot, kLang, kTask, kPrev, kNoSpeech};
  s.suppress_begin = {kEot};
  return s;
}

std::vector<Segment> run(ScriptedNetwork& network, int64_t frames, WindowSettings s = settings()) {
  WindowDecoder decoder(
      network, frames,
      [](int64_t seek, int64_t, std::span<float> mel) {
        std::fill(mel.begin(), mel.end(), 0.0f);
        mel[0] = static_cast<float>(seek);
      },
      [](std::span<const int32_t> ids) {
        std::string text;
        for (int32_t id : ids)
          if (id < kEot) text += " w" + std::to_string(id);
        return text;
      },
      std::move(s));
  std::vector<Segment> out;
  while (auto seg = decoder.next()) out.push_back(std::move(*seg));
  return out;
}

TEST(WindowDecoder, SeeksPromptsAndSkipsLikeFasterWhisper) {
  ScriptedNetwork network({
      // Two segments, the second closed by a single time: the next window starts at 30 s.
      {0, {{at(0), 1, 2, at(2), at(2), 3, at(5)}}},
      // Probably silent but confidently decoded: kept. The text after the pair is re-decoded
      // from 31 s.
      {3000, {{at(0), 4, at(1), at(1), 5}, 0.9f}},
      // Probably silent and uncertain: skipped without retrying at higher temperatures.
      {3100, {{}, 0.9f, true}},
  });
  const auto segments = run(network, 6000);

  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, " w1 w2");
  EXPECT_DOUBLE_EQ(segments[0].end, 2.0);
  EXPECT_DOUBLE_EQ(segments[1].start, 2.0);
  EXPECT_DOUBLE_EQ(segments[1].end, 5.0);
  EXPECT_EQ(segments[2].seek, 3000);
  EXPECT_DOUBLE_EQ(segments[2].start, 30.0);
  EXPECT_DOUBLE_EQ(segments[2].end, 31.0);
  EXPECT_EQ(segments[2].id, 3);
  EXPECT_NEAR(segments[2].no_speech_prob, 0.9, 1e-4);
  EXPECT_EQ(network.encoded, (std::vector<int64_t>{0, 3000, 3100}));
  EXPECT_EQ(network.decoders[3100], 1);

  // Prompts: the initial prompt, then the previous segments' tokens with their times.
  ASSERT_EQ(network.prompts.size(), 3u);
  EXPECT_EQ(network.prompts[0], (std::vector<int32_t>{kPrev, 7, 8, kSot}));
  EXPECT_EQ(network.prompts[1],
            (std::vector<int32_t>{kPrev, 7, 8, at(0), 1, 2, at(2), at(2), 3, at(5), kSot}));
  EXPECT_EQ(network.prompts[2].size(), 14u);
  // Every segment of a window shares its scores.
  EXPECT_EQ(segments[0].avg_logprob, segments[1].avg_logprob);
  EXPECT_LT(segments[0].avg_logprob, 0.0);
  EXPECT_GT(segments[0].avg_logprob, -0.05);
}

TEST(WindowDecoder, FallsBackThroughAllTemperaturesAndResetsThePrompt) {
  ScriptedNetwork network({{0, {{}, 0.1f, true}}});
  WindowSettings s = settings();
  s.initial_prompt.clear();
  const auto segments = run(network, 6000, s);

  EXPECT_EQ(network.decoders[0], 6);  // 0.0, 0.2, ..., 1.0
  // Whichever attempt is kept, its segments report the last temperature.
  const auto first_window =
      std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.seek == 0; });
  ASSERT_GT(first_window, 0);
  for (const auto& seg : segments) {
    if (seg.seek == 0) {
      EXPECT_EQ(seg.temperature, 1.0);
    }
  }
  // The hot window's text is not offered as context to the next one.
  ASSERT_GT(network.prompts.size(), 6u);
  EXPECT_EQ(network.prompts[6], (std::vector<int32_t>{kSot}));
  EXPECT_EQ(segments.back().text, " w4");
}

TEST(WindowDecoder, PromptKeepsOnlyTheLast223PreviousTokens) {
  WindowSettings s = settings();
  s.initial_prompt.assign(300, 5);
  s.initial_prompt[299] = 6;
  ScriptedNetwork network({{0, {{at(0), 1, at(1)}}}});
  run(network, 1000, s);
  ASSERT_FALSE(network.prompts.empty());
  EXPECT_EQ(network.prompts[0].size(), 1u + 223u + 1u);
  EXPECT_EQ(network.prompts[0][223], 6);
}

TEST(CompressionRatio, MatchesZlibOfTheText) {
  EXPECT_EQ(compression_ratio(""), 0.0);
  // 100 identical bytes compress to a handful: a high ratio flags repetition.
  EXPECT_GT(compression_ratio(std::string(100, 'a')), 2.4);
  EXPECT_LT(compression_ratio("Кошка весь день спала на тёплом подоконнике."), 2.4);
}

}  // namespace
}  // namespace recognizer::pipeline
