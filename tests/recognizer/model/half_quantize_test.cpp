#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model/half.h"
#include "model/quantize.h"
#include "param_name.h"

namespace recognizer::model {
namespace {

TEST(Half, EveryHalfSurvivesTheRoundTrip) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f)))) << h;
      continue;
    }
    EXPECT_EQ(float_to_half(f), h) << h;
  }
}

TEST(Half, KnownValuesAndRounding) {
  struct Case {
    float value;
    uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},                   // below the overflow midpoint
      {65520.0f, 0x7C00},                   // rounds to infinity
      {5.9604645e-8f, 0x0001},              // smallest subnormal
      {2.9802322e-8f, 0x0000},              // half of it: tie to even (zero)
      {8.940697e-8f, 0x0002},               // 1.5 × smallest: tie to even (2)
      {1.0f + 0.00048828125f, 0x3C00},      // 1 + 2^-11: tie, stays even
      {1.0f + 3 * 0.00048828125f, 0x3C02},  // 1 + 3·2^-11: tie, up to even
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1e-10f, 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
  std::vector<float> out(3);
  const std::vector<uint16_t> in = {0x3C00, 0x0001, 0xFC00};
  half_to_float(in, out);
  EXPECT_EQ(out,
            (std::vector<float>{1.0f, 5.9604645e-8f, -std::numeric_limits<float>::infinity()}));
}

struct QuantCase {
  const char* name;
  std::vector<float> row;
  float scale;
  std::vector<int8_t> q;
};

class QuantizeRow : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantizeRow, MatchesTheReferenceFormula) {
  const QuantCase& c = GetParam();
  std::vector<int8_t> q(c.row.size(), 99);
  EXPECT_FLOAT_EQ(quantize_row_s8(c.row, q), c.scale);
  EXPECT_EQ(q, c.q);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizeRow,
                         ::testing::Values(
                             // 127/2 = 63.5: 1 → 63.5 → 64 (even), 0.5 → 31.75 → 32, -2 → -127
                             QuantCase{
                                 "scaled", {1.0f, -2.0f, 0.5f, 0.0f}, 63.5f, {64, -127, 32, 0}},
                             // Scale 1: exact halves go to the even neighbour, both signs.
                             QuantCase{"ties_to_even",
                                       {127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f},
                                       1.0f,
                                       {127, 0, 2, 2, 0, -2, -2}},
                             QuantCase{"all_zero", {0.0f, 0.0f, -0.0f}, 1.0f, {0, 0, 0}},
                             QuantCase{"single_negative", {-0.001f}, 127000.0f, {-127}}),
                         zt::test::NameOfCase());

TEST(QuantizeRowProperties, RandomRowsStayWithinHalfAStep) {
  uint32_t state = 12345;
  std::vector<float> row(257);
  std::vector<int8_t> q(row.size());
  for (int trial = 0; trial < 200; ++trial) {
    for (float& x : row) {
      state = state * 1664525u + 1013904223u;
      x = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * static_cast<float>(trial + 1);
    }
    const float scale = quantize_row_s8(row, q);
    int peak = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_LE(std::fabs(q[i] / scale - row[i]), 0.5f / scale * 1.0001f);
      peak = std::max(peak, std::abs(int{q[i]}));
    }
    EXPECT_EQ(peak, 127);
  }
}

TEST(QuantizeRowProperties, NonFiniteRowIsFlagged) {
  const std::vector<float> row = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f};
  std::vector<int8_t> q(3, 5);
  EXPECT_TRUE(std::isnan(quantize_row_s8(row, q)));
  EXPECT_EQ(q, (std::vector<int8_t>{0, 0, 0}));
  const std::vector<float> inf_row = {std::numeric_limits<float>::infinity()};
  std::vector<int8_t> q1(1);
  EXPECT_TRUE(std::isnan(quantize_row_s8(inf_row, q1)));
}

}  // namespace
}  // namespace recognizer::model
