// The layer norms take their epsilon from config.json; without the key it is 1e-5.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "layers/layer_norm.h"
#include "model/whisper_weights.h"
#include "tools/make-test-model/test_model.h"
#include "whisper/whisper_network.h"

namespace recognizer::whisper {
namespace {

namespace fs = std::filesystem;

TEST(LayerNormEpsilon, IsAddedToTheVarianceOfEachRow) {
  layers::LayerNorm norm({{1.0f, 1.0f}, {0.0f, 0.0f}}, 3.0f);
  layers::ComputeContext context(1);
  const float x[2] = {1.0f, -1.0f};  // mean 0, variance 1
  float y[2] = {};
  norm.apply(context, x, 1, y);
  EXPECT_FLOAT_EQ(y[0], 0.5f);
  EXPECT_FLOAT_EQ(y[1], -0.5f);
}

// The encoder output of a fixed window, and the decoder's first logits on the same encoder
// output whatever the encoder gave, so that each side's norms are seen on their own.
struct Outputs {
  std::vector<float> encoded;
  std::vector<float> logits;
};

Outputs run(const fs::path& folder, const std::vector<float>& encoder_output) {
  WhisperNetwork network(model::load_whisper_folder(folder, model::ComputeType::float32).weights,
                         1);
  std::vector<float> mel(static_cast<size_t>(network.n_mels()) * 3000);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  const auto window = network.encode(mel);
  const auto encoded = WhisperNetwork::encoder_output(*window);
  Outputs out{{encoded.begin(), encoded.end()}, std::vector<float>(network.vocab_size())};
  const auto given =
      network.window_from_encoder_output(encoder_output.empty() ? out.encoded : encoder_output);
  const int32_t prompt[] = {50258};
  network.decoder(*given)->start(prompt, 0, out.logits, {});
  return out;
}

TEST(LayerNormEpsilon, ComesFromTheConfigWithOneHundredThousandthAsDefault) {
  const fs::path root = fs::path(::testing::TempDir()) / "layer_norm_epsilon";
  const std::pair<const char*, std::optional<float>> folders[] = {
      {"absent", std::nullopt}, {"default", 1e-5f}, {"large", 0.5f}};
  for (const auto& [name, epsilon] : folders) {
    test_model::TestModelOptions options;
    options.layer_norm_epsilon = epsilon;
    test_model::write_test_model(root / name, options);
  }
  const Outputs absent = run(root / "absent", {});
  const Outputs stated = run(root / "default", absent.encoded);
  const Outputs large = run(root / "large", absent.encoded);
  EXPECT_EQ(stated.encoded, absent.encoded);
  EXPECT_EQ(stated.logits, absent.logits);
  EXPECT_NE(large.encoded, absent.encoded);
  EXPECT_NE(large.logits, absent.logits);
  fs::remove_all(root);
}

}  // namespace
}  // namespace recognizer::whisper
