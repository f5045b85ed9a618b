#include "decoding/logits_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "param_name.h"

namespace recognizer::decoding {
namespace {

// A small vocabulary laid out like Whisper's: text 0..9, end-of-text 10, start 11, no-speech 12,
// no-timestamps 13, times 14..74 (<|0.00|> .. <|1.20|>).
constexpr int kVocab = 75;
constexpr int32_t kEot = 10;
constexpr int32_t kTs = 14;

SpecialTokens small_tokens() {
  SpecialTokens t;
  t.eot = kEot;
  t.sot = 11;
  t.no_speech = 12;
  t.no_timestamps = 13;
  t.timestamp_begin = kTs;
  return t;
}

// Which ids remain selectable, as a compact string: "." masked, "t" text, "E" end, "T" time.
std::string allowed_map(const std::vector<float>& logits) {
  std::string out;
  for (int i = 0; i < kVocab; ++i) {
    if (logits[i] == kMaskedLogit)
      out += '.';
    else if (i < kEot)
      out += 't';
    else if (i == kEot)
      out += 'E';
    else if (i >= kTs)
      out += 'T';
    else
      out += 's';
  }
  return out;
}

std::string repeat(char c, int n) {
  return std::string(static_cast<size_t>(n), c);
}

struct RuleCase {
  const char* name;
  std::vector<int32_t> generated;
  float text_logit;  // every text id and end-of-text; times have logit 0
  std::string expected;
};

class TimestampRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TimestampRules, MasksTheExpectedIds) {
  const RuleCase& c = GetParam();
  SearchOptions options;
  options.suppress_tokens = {2, 11, 12};
  options.suppress_begin = {kEot};
  options.max_initial_timestamp_index = 50;
  const LogitsRules rules(small_tokens(), options, kVocab);
  std::vector<float> logits(kVocab, 0.0f);
  for (int i = 0; i <= kEot; ++i) logits[i] = c.text_logit;
  rules.apply(c.generated, logits);
  EXPECT_EQ(allowed_map(logits), c.expected);
}

// Text ids 0,1,3..9 allowed; id 2 always suppressed.
const std::string kText = "tt.ttttttt";
const std::string kNoText = repeat('.', 10);

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampRules,
    ::testing::Values(
        // First step: only times up to the initial limit (index 50 → id 64); end-of-text masked.
        RuleCase{"first_step", {}, 9.0f, kNoText + "...." + repeat('T', 51) + repeat('.', 10)},
        // A lone first time counts as a closed pair: text or end must follow.
        RuleCase{"after_first_time", {20}, 9.0f, kText + "E..." + repeat('.', 61)},
        // Text after a time: later times only (strictly), text still possible.
        RuleCase{
            "text_after_time", {20, 3}, 9.0f, kText + "E..." + repeat('.', 7) + repeat('T', 54)},
        // ...unless the times together outweigh every text token: then a time is forced.
        RuleCase{"times_outweigh_text",
                 {20, 3},
                 3.0f,
                 kNoText + "...." + repeat('.', 7) + repeat('T', 54)},
        // An open pair must close (equal time allowed) or end.
        RuleCase{
            "open_pair", {20, 3, 25}, 9.0f, kNoText + "E..." + repeat('.', 11) + repeat('T', 50)},
        // A closed pair: no time may follow.
        RuleCase{"closed_pair", {20, 3, 25, 25}, 9.0f, kText + "E..." + repeat('.', 61)},
        // Text after a closed pair: times must move past the pair's end.
        RuleCase{"text_after_pair",
                 {20, 3, 25, 25, 4},
                 9.0f,
                 kText + "E..." + repeat('.', 12) + repeat('T', 49)}),
    zt::test::NameOfCase());

TEST(LogitsRules, WithoutTimestampsOnlySuppresses) {
  SearchOptions options;
  options.timestamps = false;
  options.suppress_tokens = {1, 999, -1};  // out-of-range ids are ignored
  options.suppress_begin = {kEot};
  const LogitsRules rules(small_tokens(), options, kVocab);
  std::vector<float> first(kVocab, 0.0f), later(kVocab, 0.0f);
  rules.apply({}, first);
  const int32_t one[] = {4};
  rules.apply(one, later);
  EXPECT_EQ(first[1], kMaskedLogit);
  EXPECT_EQ(first[kEot], kMaskedLogit);
  EXPECT_EQ(later[1], kMaskedLogit);
  EXPECT_EQ(later[kEot], 0.0f);
  EXPECT_EQ(later[kTs + 3], 0.0f);
}

TEST(LogSoftmax, NormalisesAndKeepsMaskedEntriesNegligible) {
  std::vector<float> v = {1.0f, 2.0f, kMaskedLogit, 3.0f};
  log_softmax(v);
  double total = 0.0;
  for (float x : v) total += std::exp(static_cast<double>(x));
  EXPECT_NEAR(total, 1.0, 1e-6);
  EXPECT_NEAR(v[3] - v[1], 1.0f, 1e-6);
  EXPECT_LT(v[2], -1e30f);
  EXPECT_NEAR(softmax_probability(std::vector<float>{0.0f, std::log(3.0f)}, 1), 0.75f, 1e-6);
}

}  // namespace
}  // namespace recognizer::decoding
