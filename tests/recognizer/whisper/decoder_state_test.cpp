// Hypothesis bookkeeping of the incremental decoder on a small synthetic model: batching,
// reordering (growing, shrinking, duplicating parents) and prompts must give exactly the logits
// of decoding each hypothesis alone.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "model/whisper_weights.h"
#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"
#include "whisper/language.h"
#include "whisper/whisper_network.h"

namespace recognizer::whisper {
namespace {

class DecoderState : public testing::TestWithParam<model::ComputeType> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(std::filesystem::path(testing::TempDir()) /
                                        "whisper_decoder_state_model");
    test_model::TestModelOptions options;
    options.seed = 5;
    test_model::write_test_model(*folder_, options);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
  }

  void SetUp() override {
    weights_ = model::load_whisper_folder(*folder_, GetParam()).weights;
    network_ = std::make_unique<WhisperNetwork>(weights_, 2);
    std::vector<float> mel(static_cast<size_t>(network_->n_mels()) * 3000);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>((i * 7919) % 997) / 997.0f;
    window_ = network_->encode(mel);
    vocab_ = static_cast<size_t>(network_->vocab_size());
  }

  // Logits after `prompt` followed by `steps`, decoded as a single hypothesis.
  std::vector<float> alone(const std::vector<int32_t>& prompt, const std::vector<int32_t>& steps) {
    auto decoder = network_->decoder(*window_);
    std::vector<float> logits(vocab_);
    decoder->start(prompt, 0, logits, {});
    for (const int32_t token : steps) decoder->step(std::span(&token, 1), logits);
    return logits;
  }

  std::vector<float> row(const std::vector<float>& logits, size_t index) const {
    return {logits.begin() + static_cast<std::ptrdiff_t>(index * vocab_),
            logits.begin() + static_cast<std::ptrdiff_t>((index + 1) * vocab_)};
  }

  static std::filesystem::path* folder_;
  model::WhisperWeights weights_;
  std::unique_ptr<WhisperNetwork> network_;
  std::unique_ptr<decoding::EncodedWindow> window_;
  size_t vocab_ = 0;
};

std::filesystem::path* DecoderState::folder_ = nullptr;

// Batched rows go through other product kernels than a single row, so they agree to float
// rounding, not bit for bit.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  float worst = 0.0f;
  for (size_t i = 0; i < actual.size(); ++i) {
    worst = std::max(worst, std::fabs(actual[i] - expected[i]));
  }
  EXPECT_LT(worst, 1e-4f);
}

const std::vector<int32_t> kPrompt = {50258, 50263, 50359};

TEST_P(DecoderState, BeamsFollowTheirParentsThroughReorders) {
  auto decoder = network_->decoder(*window_);
  std::vector<float> logits(vocab_ * 3);
  decoder->start(kPrompt, 0, std::span(logits).first(vocab_), {});

  decoder->reorder(std::vector<int32_t>{0, 0, 0});
  decoder->step(std::vector<int32_t>{50364, 220, 50365}, logits);
  expect_close(row(logits, 0), alone(kPrompt, {50364}));
  expect_close(row(logits, 1), alone(kPrompt, {220}));
  expect_close(row(logits, 2), alone(kPrompt, {50365}));

  // Swap, drop one and duplicate another: caches must move with their hypotheses.
  decoder->reorder(std::vector<int32_t>{2, 1, 2});
  decoder->step(std::vector<int32_t>{400, 401, 402}, logits);
  expect_close(row(logits, 0), alone(kPrompt, {50365, 400}));
  expect_close(row(logits, 1), alone(kPrompt, {220, 401}));
  expect_close(row(logits, 2), alone(kPrompt, {50365, 402}));

  decoder->reorder(std::vector<int32_t>{1});
  decoder->step(std::vector<int32_t>{7}, std::span(logits).first(vocab_));
  expect_close(row(logits, 0), alone(kPrompt, {220, 401, 7}));
}

TEST_P(DecoderState, PromptPassEqualsStepByStepAndGivesStartOfTranscriptLogits) {
  const std::vector<int32_t> prompt = {50361, 400, 401, 50258, 50263, 50359};
  std::vector<float> last(vocab_), sot(vocab_);
  network_->decoder(*window_)->start(prompt, 3, last, sot);

  auto decoder = network_->decoder(*window_);
  std::vector<float> logits(vocab_);
  decoder->start(std::span(prompt).first(4), 0, logits, {});
  const auto at_sot = logits;
  for (size_t i = 4; i < prompt.size(); ++i) decoder->step(std::span(prompt).subspan(i, 1), logits);

  expect_close(last, logits);
  expect_close(sot, at_sot);
}

TEST_P(DecoderState, StartResetsAnEarlierDecoding) {
  auto decoder = network_->decoder(*window_);
  std::vector<float> logits(vocab_);
  decoder->start(kPrompt, 0, logits, {});
  decoder->step(std::vector<int32_t>{50364}, logits);
  decoder->start(kPrompt, 0, logits, {});
  decoder->step(std::vector<int32_t>{220}, logits);
  expect_close(logits, alone(kPrompt, {220}));
}

TEST_P(DecoderState, RejectsContextBeyondTheTextPositions) {
  auto decoder = network_->decoder(*window_);
  std::vector<float> logits(vocab_);
  const std::vector<int32_t> full(static_cast<size_t>(network_->max_text_positions()), 220);
  decoder->start(full, 0, logits, {});
  EXPECT_THROW(decoder->step(std::vector<int32_t>{220}, logits), RecognizerError);
  EXPECT_THROW(decoder->start(std::vector<int32_t>{51865}, 0, logits, {}), RecognizerError);
}

TEST_P(DecoderState, LanguageProbabilitiesFormADistributionOverLanguageTokens) {
  std::vector<int> lang_ids;
  for (int id = 50259; id <= 50357; ++id) lang_ids.push_back(id);
  const auto languages = detect_language(*network_, *window_, 50258, lang_ids);
  ASSERT_EQ(languages.size(), lang_ids.size());
  double total = 0.0;
  for (size_t i = 0; i < languages.size(); ++i) {
    total += languages[i].probability;
    if (i > 0) {
      EXPECT_GE(languages[i - 1].probability, languages[i].probability);
    }
  }
  EXPECT_NEAR(total, 1.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(ComputeTypes, DecoderState,
                         testing::Values(model::ComputeType::int8, model::ComputeType::float32),
                         [](const auto& info) {
                           return info.param == model::ComputeType::int8 ? "int8" : "float32";
                         });

}  // namespace
}  // namespace recognizer::whisper
