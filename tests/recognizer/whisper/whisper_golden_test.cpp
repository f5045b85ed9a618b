// The network against the reference runtime's outputs on the small random model shipped with the
// golden data: encoder output, teacher-forced logits, language and no-speech probabilities, for
// both compute types.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "model/whisper_weights.h"
#include "npy.h"
#include "whisper/language.h"
#include "whisper/whisper_network.h"

namespace recognizer::whisper {
namespace {

using model::ComputeType;

constexpr int kSot = 50258;
constexpr int kRussian = 50263;
constexpr int kNoSpeech = 50362;
// <|startoftranscript|> <|ru|> <|transcribe|> <|0.00|> " Привет" "," " мир" "!" <|1.00|>
const std::vector<int32_t> kFixedTokens = {50258, 50263, 50359, 50364, 38932, 11, 20536, 0, 50414};

struct Loaded {
  model::WhisperModelFolder folder;
  std::unique_ptr<WhisperNetwork> network;
  std::unique_ptr<decoding::EncodedWindow> window;
};

Loaded load(const std::filesystem::path& golden, ComputeType type, int threads = 2) {
  Loaded loaded{model::load_whisper_folder(golden / "models" / "tiny-random", type), nullptr,
                nullptr};
  loaded.network = std::make_unique<WhisperNetwork>(loaded.folder.weights, threads);
  const auto mel = zt::test::load_npy(golden / "features" / "mel_80x3000.npy");
  loaded.window = loaded.network->encode(mel.data);
  return loaded;
}

float max_abs_difference(std::span<const float> a, std::span<const float> b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  }
  return worst;
}

float mean_abs_difference(std::span<const float> a, std::span<const float> b) {
  double sum = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::fabs(a[i] - b[i]);
  return static_cast<float>(sum / static_cast<double>(std::max<size_t>(a.size(), 1)));
}

// Logits predicting the token after each of kFixedTokens[first..], fed one step at a time after a
// prompt of the first `first` tokens.
std::vector<float> teacher_forced_logits(Loaded& loaded, size_t first) {
  const int vocab = loaded.network->vocab_size();
  auto decoder = loaded.network->decoder(*loaded.window);
  std::vector<float> logits(static_cast<size_t>(vocab) * (kFixedTokens.size() - first + 1));
  decoder->start(std::span(kFixedTokens).first(first + 1), 0,
                 std::span(logits).first(static_cast<size_t>(vocab)), {});
  for (size_t i = first + 1; i < kFixedTokens.size(); ++i) {
    decoder->step(std::span(kFixedTokens).subspan(i, 1),
                  std::span(logits).subspan((i - first) * vocab, static_cast<size_t>(vocab)));
  }
  logits.resize(static_cast<size_t>(vocab) * (kFixedTokens.size() - first));
  return logits;
}

struct Difference {
  float max = 0.0f;
  double mean = 0.0;
};

// The reference masked <|notimestamps|> with the lowest float; those entries carry no value.
Difference unmasked_difference(std::span<const float> ours, std::span<const float> expected) {
  EXPECT_EQ(ours.size(), expected.size());
  Difference difference;
  size_t compared = 0;
  for (size_t i = 0; i < std::min(ours.size(), expected.size()); ++i) {
    if (expected[i] < -1e30f) continue;
    const float d = std::fabs(ours[i] - expected[i]);
    difference.max = std::max(difference.max, d);
    difference.mean += d;
    ++compared;
  }
  difference.mean /= static_cast<double>(std::max<size_t>(compared, 1));
  return difference;
}

nlohmann::json reference_results(const std::filesystem::path& golden) {
  std::ifstream in(golden / "results" / "ct2_results.json");
  return nlohmann::json::parse(in);
}

void expect_language_probabilities(const Loaded& loaded, const nlohmann::json& expected,
                                   double tolerance) {
  const auto& lang_ids = loaded.folder.config.lang_ids;
  const auto detected = detect_language(*loaded.network, *loaded.window, kSot, lang_ids);
  ASSERT_EQ(detected.size(), expected.size());
  std::map<std::string, float> by_name;
  for (const auto& item : detected) {
    by_name[loaded.folder.vocabulary[static_cast<size_t>(item.token)]] = item.probability;
  }
  for (const auto& pair : expected) {
    const auto name = pair[0].get<std::string>();
    ASSERT_TRUE(by_name.count(name)) << name;
    EXPECT_NEAR(by_name[name], pair[1].get<double>(), tolerance) << name;
  }
  EXPECT_EQ(loaded.folder.vocabulary[static_cast<size_t>(detected[0].token)],
            expected[0][0].get<std::string>());
}

float no_speech_after_prompt(Loaded& loaded) {
  const int vocab = loaded.network->vocab_size();
  std::vector<float> last(static_cast<size_t>(vocab)), sot(static_cast<size_t>(vocab));
  const int32_t prompt[] = {kSot, kRussian, 50359};
  loaded.network->decoder(*loaded.window)->start(prompt, 0, last, sot);
  return no_speech_probability(sot, kNoSpeech);
}

TEST(WhisperGoldenFloat32, EncoderOutputMatchesReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::float32);
  const auto expected = zt::test::load_npy(golden / "encoder" / "encoder_out_ct2_float32.npy");
  EXPECT_LT(max_abs_difference(WhisperNetwork::encoder_output(*loaded.window), expected.data),
            1e-4f);
}

TEST(WhisperGoldenFloat32, TeacherForcedLogitsMatchReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::float32);
  const auto expected = zt::test::load_npy(golden / "decoder" / "logits_torch_fixed_tokens.npy");
  // Prompt of one token, then every other position one step at a time.
  EXPECT_LT(max_abs_difference(teacher_forced_logits(loaded, 0), expected.data), 1e-4f);
  // The whole sequence as one prompt gives the same last and start-of-transcript logits.
  const int vocab = loaded.network->vocab_size();
  std::vector<float> last(static_cast<size_t>(vocab)), sot(static_cast<size_t>(vocab));
  loaded.network->decoder(*loaded.window)->start(kFixedTokens, 0, last, sot);
  EXPECT_LT(max_abs_difference(last, std::span(expected.data).subspan(8 * vocab, vocab)), 1e-4f);
  EXPECT_LT(max_abs_difference(sot, std::span(expected.data).first(vocab)), 1e-4f);
}

TEST(WhisperGoldenFloat32, LanguageAndNoSpeechProbabilitiesMatchReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::float32);
  const auto reference = reference_results(golden)["float32"];
  expect_language_probabilities(loaded, reference["detect_language"], 1e-5);
  EXPECT_NEAR(no_speech_after_prompt(loaded), reference["greedy"]["no_speech_prob"].get<double>(),
              1e-5);
}

TEST(WhisperGoldenInt8, EncoderOutputMatchesReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::int8);
  const auto expected = zt::test::load_npy(golden / "encoder" / "encoder_out_ct2_int8.npy");
  const auto ours = WhisperNetwork::encoder_output(*loaded.window);
  // The int8 scheme is the reference's, but a float32 difference of 1e-7 (another summation
  // order in a layer norm or softmax) moves the odd activation across a rounding boundary, and
  // that step of 1/127 of the row's range shows in a few outputs: the mean difference is 3e-5 to
  // 8e-5 (by how the float code was vectorised), the largest 0.019, where oneDNN runs AVX-512
  // as the reference did; with its AVX2 kernels the float products sum in another order still,
  // and the mean is 4.4e-4, the largest 0.028. A wrong integer product shows as 0.1 and more.
  EXPECT_LT(max_abs_difference(ours, expected.data), 0.04f);
  EXPECT_LT(mean_abs_difference(ours, expected.data), 1e-3f);
}

TEST(WhisperGoldenInt8, TeacherForcedLogitsMatchReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::int8);
  const auto expected =
      zt::test::load_npy(golden / "decoder" / "logits_ct2_int8_fixed_tokens_pos2to8.npy");
  const auto difference = unmasked_difference(teacher_forced_logits(loaded, 2), expected.data);
  // The encoder's isolated rounding flips (see above) reach every logit through the
  // cross-attention (0.10 at most, 0.010-0.015 on average depending on how the compiler
  // vectorised the float code); the reference itself is 0.22 / 0.03 away from the float32
  // network.
  EXPECT_LT(difference.max, 0.15f);
  EXPECT_LT(difference.mean, 0.02f);
}

// Fed the reference's own encoder output, the decoder alone reproduces the reference's int8
// logits to float rounding: the quantization scheme is the same, step by step.
TEST(WhisperGoldenInt8, DecoderLogitsOnReferenceEncoderOutputAreExact) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::int8);
  loaded.window = loaded.network->window_from_encoder_output(
      zt::test::load_npy(golden / "encoder" / "encoder_out_ct2_int8.npy").data);
  const auto expected =
      zt::test::load_npy(golden / "decoder" / "logits_ct2_int8_fixed_tokens_pos2to8.npy");
  const auto difference = unmasked_difference(teacher_forced_logits(loaded, 2), expected.data);
  EXPECT_LT(difference.max, 1e-4f);
}

TEST(WhisperGoldenInt8, LanguageAndNoSpeechProbabilitiesMatchReference) {
  ZT_REQUIRE_GOLDEN(golden);
  auto loaded = load(golden, ComputeType::int8);
  const auto reference = reference_results(golden)["int8"];
  expect_language_probabilities(loaded, reference["detect_language"], 2e-3);
  EXPECT_NEAR(no_speech_after_prompt(loaded), reference["greedy"]["no_speech_prob"].get<double>(),
              2e-3);
}

TEST(WhisperGolden, EncoderIsIdenticalWithOneOrTwoThreads) {
  ZT_REQUIRE_GOLDEN(golden);
  auto one = load(golden, ComputeType::int8, 1);
  auto two = load(golden, ComputeType::int8, 2);
  EXPECT_EQ(max_abs_difference(WhisperNetwork::encoder_output(*one.window),
                               WhisperNetwork::encoder_output(*two.window)),
            0.0f);
}

}  // namespace
}  // namespace recognizer::whisper
