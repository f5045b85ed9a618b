#include "kernels/elementwise.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_levels.h"

namespace recognizer::kernels {
namespace {

TEST(Exp, RelativeErrorIsAFewUlpOverTheUsefulRange) {
  std::vector<float> x;
  for (float v = -87.0f; v <= 88.0f; v += 0.0137f) x.push_back(v);
  std::vector<float> y = x;
  exp_inplace(y.data(), static_cast<int64_t>(y.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const double expected = std::exp(static_cast<double>(x[i]));
    ASSERT_NEAR(y[i] / expected, 1.0, 4e-7) << x[i];
  }
}

TEST(Exp, VanishesFarBelowZero) {
  std::vector<float> x = {-88.0f, -1000.0f, std::numeric_limits<float>::lowest(),
                          -std::numeric_limits<float>::infinity()};
  exp_inplace(x.data(), static_cast<int64_t>(x.size()));
  for (const float v : x) EXPECT_EQ(v, 0.0f);
}

// The vectorised loops are built once per processor level: every copy the machine can run is
// checked.
TEST(Gelu, MatchesTheErfForm) {
  for_each_cpu_level([&] {
    std::vector<float> x;
    for (float v = -10.0f; v <= 10.0f; v += 0.01f) x.push_back(v);
    std::vector<float> y = x;
    gelu(y.data(), static_cast<int64_t>(y.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = x[i];
      const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
      ASSERT_NEAR(y[i], expected, 1e-6 + 2e-7 * std::fabs(v)) << v;
    }
  });
}

TEST(LayerNorm, NormalizesEachRowThenScalesAndShifts) {
  for_each_cpu_level([&] {
    ComputeContext context(2);
    const int64_t rows = 37;
    const int64_t n = 129;
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> x(static_cast<size_t>(rows * n)), gamma(n), beta(n);
    for (auto& v : x) v = dist(rng) + 5.0f;
    for (auto& v : gamma) v = 1.0f + 0.1f * dist(rng);
    for (auto& v : beta) v = 0.1f * dist(rng);
    std::vector<float> y(x.size());
    layer_norm(context, x.data(), rows, n, gamma.data(), beta.data(), 1e-5f, y.data());
    for (int64_t r = 0; r < rows; ++r) {
      double mean = 0.0, var = 0.0;
      for (int64_t i = 0; i < n; ++i) mean += x[r * n + i];
      mean /= n;
      for (int64_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
      var /= n;
      for (int64_t i = 0; i < n; ++i) {
        const double expected = (x[r * n + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
        ASSERT_NEAR(y[r * n + i], expected, 2e-5);
      }
    }
    // In place gives the same.
    layer_norm(context, x.data(), rows, n, gamma.data(), beta.data(), 1e-5f, x.data());
    EXPECT_EQ(x, y);
  });
}

TEST(LayerNorm, ConstantRowGivesBeta) {
  for_each_cpu_level([&] {
    ComputeContext context(1);
    const std::vector<float> x(16, 3.25f), gamma(16, 2.0f), beta(16, 0.5f);
    std::vector<float> y(16);
    layer_norm(context, x.data(), 1, 16, gamma.data(), beta.data(), 1e-5f, y.data());
    for (const float v : y) EXPECT_FLOAT_EQ(v, 0.5f);
  });
}

TEST(Softmax, RowsSumToOneAndMaskedEntriesVanish) {
  for_each_cpu_level([&] {
    const float lowest = std::numeric_limits<float>::lowest();
    std::vector<float> x = {1.0f,   2.0f,   3.0f,    lowest,
                            100.0f, 100.0f, -100.0f, -std::numeric_limits<float>::infinity()};
    std::vector<float> logs = x;
    softmax_rows(x.data(), 2, 4);
    log_softmax_rows(logs.data(), 2, 4);
    const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
    EXPECT_NEAR(x[0], std::exp(1.0) / z, 1e-7);
    EXPECT_NEAR(x[2], std::exp(3.0) / z, 1e-7);
    EXPECT_EQ(x[3], 0.0f);
    EXPECT_NEAR(x[4], 0.5, 1e-7);
    EXPECT_EQ(x[7], 0.0f);
    EXPECT_NEAR(logs[1], 2.0 - std::log(z), 1e-6);
    EXPECT_NEAR(logs[5], std::log(0.5), 1e-6);
    EXPECT_NEAR(logs[6], -200.0 - std::log(2.0), 1e-4);
  });
}

}  // namespace
}  // namespace recognizer::kernels
