// Beam search and greedy decoding on the shared random model and features, compared with the
// reference runtime's results.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "decoding/search.h"
#include "golden.h"
#include "model/whisper_weights.h"
#include "npy.h"
#include "tokenizer/tokenizer.h"
#include "whisper/whisper_network.h"

namespace recognizer::decoding {
namespace {

struct GoldenCase {
  const char* compute_type;
  const char* run;
  int beam;
};

class GoldenSearch : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenSearch, MatchesReference) {
  ZT_REQUIRE_GOLDEN(dir);
  const GoldenCase& c = GetParam();
  const bool float32 = std::string(c.compute_type) == "float32";
  const auto folder = dir / "models" / "tiny-random";
  const auto weights = model::load_whisper_weights(model::ModelFile::open(folder / "model.bin"),
                                                   model::parse_compute_type(c.compute_type));
  const auto text = tokenizer::Tokenizer::from_folder(folder);
  whisper::WhisperNetwork network(weights, 1);
  const auto mel = zt::test::load_npy(dir / "features" / "mel_80x3000.npy");
  const auto window = network.encode(mel.data);
  auto decoder = network.decoder(*window);

  SearchOptions options;
  options.beam_size = c.beam;
  options.max_steps = 224;
  const int expand[] = {-1};
  options.suppress_tokens = text.suppressed_tokens(expand);
  options.suppress_begin = {220, text.eot()};
  const int32_t prefix[] = {50258, 50263, 50359};
  const SearchResult r = generate(*decoder, prefix, 0, SpecialTokens{}, options);

  std::ifstream in(dir / "results" / "ct2_results.json");
  const auto expected = nlohmann::json::parse(in)[c.compute_type][c.run];
  const auto ids = expected["sequences_ids"][0].get<std::vector<int32_t>>();
  const double score = expected["scores"][0].get<double>();
  const double no_speech = expected["no_speech_prob"].get<double>();
  if (float32) {
    EXPECT_EQ(r.tokens, ids);
    EXPECT_NEAR(r.score, score, 1e-4);
    EXPECT_NEAR(r.no_speech_prob, no_speech, 1e-5);
  } else {
    // int8 products differ from the reference's in rounding; this model has low-margin steps,
    // so only the first tokens (before its first near-tie) must agree.
    ASSERT_GE(r.tokens.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(r.tokens.begin(), r.tokens.begin() + 4),
              std::vector<int32_t>(ids.begin(), ids.begin() + 4));
    EXPECT_NEAR(r.no_speech_prob, no_speech, 0.03);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GoldenSearch,
    ::testing::Values(GoldenCase{"float32", "greedy", 1}, GoldenCase{"float32", "beam5", 5},
                      GoldenCase{"int8", "greedy", 1}, GoldenCase{"int8", "beam5", 5}),
    [](const auto& info) { return std::string(info.param.compute_type) + "_" + info.param.run; });

}  // namespace
}  // namespace recognizer::decoding
