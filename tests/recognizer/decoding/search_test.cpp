#include "decoding/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "fake_step_model.h"

namespace recognizer::decoding {
namespace {

using test::FakeStepModel;

// Text 0..4, end-of-text 5, start 6, no-speech 7; no time tokens.
constexpr int kVocab = 8;
constexpr int32_t kEot = 5;
constexpr int32_t kSot = 6;
constexpr int32_t kNoSpeech = 7;
constexpr float kTiny = 1e-9f;

SpecialTokens tokens() {
  SpecialTokens t;
  t.eot = kEot;
  t.sot = kSot;
  t.no_speech = kNoSpeech;
  t.no_timestamps = -1;
  t.timestamp_begin = kVocab;
  return t;
}

SearchOptions options(int beam, int max_steps = 10) {
  SearchOptions o;
  o.beam_size = beam;
  o.max_steps = max_steps;
  o.timestamps = false;
  o.max_initial_timestamp_index = -1;
  return o;
}

using Table = std::map<std::vector<int32_t>, std::map<int32_t, float>>;

// Logits = log of the probabilities listed for the generated part of the sequence (after the
// start token); unlisted continuations: end-of-text or token 0, evenly.
test::LogitsFunction from_table(Table table) {
  return [table = std::move(table)](const std::vector<int32_t>& seq, std::span<float> out) {
    std::vector<int32_t> generated;
    bool after_sot = false;
    for (int32_t t : seq) {
      if (after_sot) generated.push_back(t);
      if (t == kSot) after_sot = true;
    }
    std::map<int32_t, float> probs{{kEot, 0.5f}, {0, 0.5f}};
    if (auto it = table.find(generated); it != table.end()) probs = it->second;
    for (int i = 0; i < kVocab; ++i) out[i] = std::log(kTiny);
    for (auto [id, p] : probs) out[id] = std::log(p);
  };
}

// Greedy takes [0] (then ends); the wider beam finds [1, 3], better per token.
const Table kLengthTable = {
    {{}, {{0, 0.55f}, {1, 0.45f}}},      {{0}, {{kEot, 0.7f}, {2, 0.3f}}},
    {{1}, {{3, 0.95f}, {kEot, 0.05f}}},  {{1, 3}, {{kEot, 0.95f}, {4, 0.05f}}},
    {{0, 2}, {{kEot, 0.9f}, {1, 0.1f}}},
};

struct BeamCase {
  int beam;
  std::vector<int32_t> tokens;
  double score;
};

class BeamSearch : public ::testing::TestWithParam<BeamCase> {};

TEST_P(BeamSearch, ReturnsBestLengthNormalisedHypothesis) {
  const BeamCase& c = GetParam();
  FakeStepModel model(kVocab, from_table(kLengthTable));
  const int32_t prefix[] = {kSot};
  const SearchResult r = generate(model, prefix, 0, tokens(), options(c.beam));
  EXPECT_EQ(r.tokens, c.tokens);
  EXPECT_NEAR(r.score, c.score, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, BeamSearch,
    ::testing::Values(BeamCase{1, {0}, std::log(0.55) + std::log(0.7)},
                      BeamCase{5, {1, 3}, (std::log(0.45) + 2 * std::log(0.95)) / 2}),
    [](const auto& info) { return "beam_" + std::to_string(info.param.beam); });

TEST(BeamSearch, EndedBeamIsReplacedSoTheBeamStaysFull) {
  // After the first step the best continuation of the best beam is end-of-text: that hypothesis
  // is set aside and the next candidate keeps five beams alive.
  std::vector<size_t> batches;
  auto table = from_table({{{}, {{0, 0.6f}, {1, 0.1f}, {2, 0.1f}, {3, 0.1f}, {4, 0.1f}}},
                           {{0}, {{kEot, 0.9f}, {1, 0.1f}}}});
  FakeStepModel model(
      kVocab, [&](const std::vector<int32_t>& seq, std::span<float> out) { table(seq, out); });
  const int32_t prefix[] = {3, kSot};
  SearchOptions o = options(5, 3);
  const SearchResult r = generate(model, prefix, 1, tokens(), o);
  // The early finisher [0] wins: log(.6)+log(.9) over one token beats every longer path.
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{0}));
  EXPECT_NEAR(r.score, std::log(0.6) + std::log(0.9), 1e-5);
  EXPECT_EQ(model.hypotheses().size(), 5u);
  for (const auto& h : model.hypotheses()) EXPECT_EQ(h.front(), 3);  // the prefix is kept
}

TEST(BeamSearch, StopsAtStepLimitAndCountsEveryToken) {
  SearchOptions o = options(3, 4);
  o.suppress_tokens = {kEot};
  FakeStepModel model(kVocab, from_table({}));
  const int32_t prefix[] = {kSot};
  const SearchResult r = generate(model, prefix, 0, tokens(), o);
  EXPECT_EQ(r.tokens, (std::vector<int32_t>(4, 0)));
  EXPECT_NEAR(r.score, 0.0, 1e-5);  // token 0 is the only choice: log-prob 0 per step
  EXPECT_EQ(model.steps, 3);
}

TEST(BeamSearch, ReportsNoSpeechProbabilityOfTheStartPosition) {
  // At the start token the model gives no-speech 0.25; later positions do not matter.
  FakeStepModel model(kVocab, [](const std::vector<int32_t>& seq, std::span<float> out) {
    for (int i = 0; i < kVocab; ++i) out[i] = std::log(0.75f / 7);
    if (seq.back() == kSot)
      out[kNoSpeech] = std::log(0.25f);
    else
      out[kEot] = 5.0f;
  });
  const int32_t prefix[] = {kSot, 2};
  const SearchResult r = generate(model, prefix, 0, tokens(), options(5));
  EXPECT_NEAR(r.no_speech_prob, 0.25, 1e-6);
}

TEST(Sampling, FollowsTheDistributionAndIsSeeded) {
  Table table = {{{}, {{1, 0.7f}, {2, 0.3f}}}, {{1}, {{kEot, 1.0f}}}, {{2}, {{kEot, 1.0f}}}};
  SearchOptions o = options(1);
  o.temperature = 1.0f;
  o.best_of = 1;
  int ones = 0;
  const int runs = 2000;
  for (int seed = 0; seed < runs; ++seed) {
    o.seed = static_cast<uint64_t>(seed);
    FakeStepModel model(kVocab, from_table(table));
    const int32_t prefix[] = {kSot};
    const SearchResult r = generate(model, prefix, 0, tokens(), o);
    ASSERT_EQ(r.tokens.size(), 1u);
    ones += r.tokens[0] == 1;
  }
  EXPECT_NEAR(static_cast<double>(ones) / runs, 0.7, 0.04);

  o.seed = 7;
  FakeStepModel a(kVocab, from_table(table)), b(kVocab, from_table(table));
  const int32_t prefix[] = {kSot};
  EXPECT_EQ(generate(a, prefix, 0, tokens(), o).tokens, generate(b, prefix, 0, tokens(), o).tokens);
}

TEST(Sampling, BestOfKeepsTheBestScoringCopyWithUntemperedScore) {
  // Low temperature still leaves room for the rare branch; the best-scoring copy must win and
  // its score must be the plain log-probability.
  Table table = {{{}, {{1, 0.6f}, {2, 0.4f}}}, {{1}, {{kEot, 1.0f}}}, {{2}, {{kEot, 1.0f}}}};
  SearchOptions o = options(1);
  o.temperature = 1.0f;
  o.best_of = 5;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    o.seed = seed;
    FakeStepModel model(kVocab, from_table(table));
    const int32_t prefix[] = {kSot};
    const SearchResult r = generate(model, prefix, 0, tokens(), o);
    // Draws depend only on the seed, so these twenty runs are the same on every platform; in each
    // of them [1] is among the five copies, and it always scores best.
    EXPECT_EQ(r.tokens, (std::vector<int32_t>{1}));
    EXPECT_NEAR(r.score, std::log(0.6), 1e-5);
  }
}

// Logits that look random but are a function of the sequence, over a vocabulary large enough for
// every beam to have its own candidates.
void hashed_logits(const std::vector<int32_t>& seq, std::span<float> out) {
  uint64_t h = 1469598103934665603ull;
  for (int32_t t : seq) h = (h ^ static_cast<uint64_t>(t)) * 1099511628211ull;
  for (size_t i = 0; i < out.size(); ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<float>(h >> 40) / static_cast<float>(1 << 22);
  }
  out[kEot] -= 0.5f;
}

TEST(Search, ResultDoesNotDependOnTheOrderTheRowsAreWorkedOn) {
  constexpr int kWideVocab = 64;
  SpecialTokens t = tokens();
  t.timestamp_begin = kWideVocab;
  for (const float temperature : {0.0f, 1.0f}) {
    SearchOptions o = options(5, 12);
    o.temperature = temperature;
    o.best_of = 5;
    o.seed = 11;
    FakeStepModel forwards(kWideVocab, hashed_logits), backwards(kWideVocab, hashed_logits);
    backwards.rows_backwards = true;
    const int32_t prefix[] = {kSot};
    const SearchResult a = generate(forwards, prefix, 0, t, o);
    const SearchResult b = generate(backwards, prefix, 0, t, o);
    EXPECT_GT(forwards.steps, 2) << temperature;
    EXPECT_EQ(a.tokens, b.tokens) << temperature;
    EXPECT_EQ(a.score, b.score) << temperature;
  }
}

}  // namespace
}  // namespace recognizer::decoding
