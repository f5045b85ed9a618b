#include "kernels/dense.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_levels.h"

namespace recognizer::kernels {
namespace {

struct Shape {
  int64_t m, n, k;
};

// Shapes a Whisper model meets (one decoder token, a beam, prompt lengths) and awkward ones: odd
// depth, widths that are not multiples of the SIMD or blocking sizes, every row count of the
// few-rows product and widths it splits between threads, products cut into blocks of rows and
// columns with shorter last ones, and many-row products of an odd or short depth.
const Shape kShapes[] = {{1, 16, 64},    {1, 7, 33},    {5, 45, 129},  {3, 100, 1},
                         {17, 51, 768},  {130, 96, 80}, {2, 301, 64},  {4, 9, 200},
                         {6, 258, 96},   {7, 5, 65},    {8, 517, 130}, {9, 33, 64},
                         {300, 301, 48}, {33, 70, 129}, {64, 20, 15},  {11, 17, 1}};

std::vector<float> random_values(size_t count, float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

double gelu_exact(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

// Integer-valued activations and weights whose rows reach ±127 quantize without rounding, so the
// int8 product must equal the exact product of the float values.
TEST(DenseInt8, ExactWhenValuesAreOnTheQuantizationGrid) {
  for_each_cpu_level([&] {
    ComputeContext context(2);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-127, 127);
    for (const auto& s : kShapes) {
      SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
      std::vector<float> x(static_cast<size_t>(s.m * s.k));
      const float row_unit = 0.25f;
      for (int64_t r = 0; r < s.m; ++r) {
        for (int64_t c = 0; c < s.k; ++c) x[r * s.k + c] = row_unit * value(rng);
        x[r * s.k + (r % s.k)] = row_unit * ((r % 2) != 0 ? -127.0f : 127.0f);
      }
      std::vector<int8_t> q(static_cast<size_t>(s.n * s.k));
      std::vector<float> scales(static_cast<size_t>(s.n), 1.0f);
      for (auto& w : q) w = static_cast<int8_t>(value(rng));
      std::vector<float> bias = random_values(static_cast<size_t>(s.n), 1.0f, 3);
      std::vector<float> y(static_cast<size_t>(s.m * s.n));
      DenseOptions options;
      options.bias = bias.data();
      dense(context, x.data(), s.m, Int8Weights{q.data(), scales.data(), s.n, s.k}, y.data(),
            options);
      for (int64_t r = 0; r < s.m; ++r) {
        for (int64_t j = 0; j < s.n; ++j) {
          double expected = bias[j];
          for (int64_t c = 0; c < s.k; ++c) expected += double(x[r * s.k + c]) * q[j * s.k + c];
          ASSERT_NEAR(y[r * s.n + j], expected, 1e-5 * (1.0 + std::fabs(expected)))
              << r << "," << j;
        }
      }
    }
  });
}

// On arbitrary data the result approximates the float product within the quantization error:
// each operand is off by at most half a step (amax / 254) per element.
TEST(DenseInt8, ApproximatesFloatProductWithinQuantizationError) {
  ComputeContext context(1);
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const auto x = random_values(static_cast<size_t>(s.m * s.k), 1.0f, 11);
    const auto w = random_values(static_cast<size_t>(s.n * s.k), 0.1f, 12);
    std::vector<int8_t> q(w.size());
    std::vector<float> scales(static_cast<size_t>(s.n));
    for (int64_t j = 0; j < s.n; ++j) {
      float amax = 0.0f;
      for (int64_t c = 0; c < s.k; ++c) amax = std::max(amax, std::fabs(w[j * s.k + c]));
      scales[j] = 127.0f / amax;
      for (int64_t c = 0; c < s.k; ++c) {
        q[j * s.k + c] = static_cast<int8_t>(std::nearbyint(w[j * s.k + c] * scales[j]));
      }
    }
    std::vector<float> y(static_cast<size_t>(s.m * s.n));
    dense(context, x.data(), s.m, Int8Weights{q.data(), scales.data(), s.n, s.k}, y.data());
    for (int64_t r = 0; r < s.m; ++r) {
      float xmax = 0.0f;
      for (int64_t c = 0; c < s.k; ++c) xmax = std::max(xmax, std::fabs(x[r * s.k + c]));
      for (int64_t j = 0; j < s.n; ++j) {
        double expected = 0.0;
        double bound = 0.0;
        for (int64_t c = 0; c < s.k; ++c) {
          expected += double(x[r * s.k + c]) * w[j * s.k + c];
          bound += std::fabs(x[r * s.k + c]) * 0.5 / scales[j] +
                   std::fabs(w[j * s.k + c]) * 0.5 * xmax / 127.0;
        }
        ASSERT_NEAR(y[r * s.n + j], expected, bound + 1e-5);
      }
    }
  }
}

TEST(DenseInt8, ZeroRowGivesBias) {
  ComputeContext context(1);
  const std::vector<float> x(8, 0.0f);
  const std::vector<int8_t> q = {1, -2, 3, -4, 5, -6, 7, -8};
  const std::vector<float> scale = {2.0f};
  const std::vector<float> bias = {0.5f};
  float y = -1.0f;
  DenseOptions options;
  options.bias = bias.data();
  dense(context, x.data(), 1, Int8Weights{q.data(), scale.data(), 1, 8}, &y, options);
  EXPECT_EQ(y, 0.5f);
}

// x·scale lands just above a half; the reference's x·scale + 128 rounds onto the half in float,
// and the tie goes to even: 2.5000002 quantizes to 2, not 3.
TEST(DenseInt8, RoundsActivationsAsTheUnsignedShiftedFormDoes) {
  ComputeContext context(1);
  const float just_above_half = std::nextafter(2.5f, 3.0f);
  const std::vector<float> x = {127.0f, just_above_half, 127.0f, 3.5f};
  const std::vector<int8_t> q = {0, 1};
  const std::vector<float> scale = {1.0f};
  float y[2] = {0.0f, 0.0f};
  dense(context, x.data(), 2, Int8Weights{q.data(), scale.data(), 1, 2}, y);
  EXPECT_EQ(y[0], 2.0f);
  EXPECT_EQ(y[1], 4.0f);
}

TEST(DenseFloat32, MatchesNaiveProductWithEveryEpilogue) {
  ComputeContext context(2);
  for (const auto& s : kShapes) {
    for (const Activation activation : {Activation::none, Activation::gelu, Activation::relu}) {
      for (const bool accumulate : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << s.m << "x" << s.n << "x" << s.k << " activation "
                     << static_cast<int>(activation) << " accumulate " << accumulate);
        const auto x = random_values(static_cast<size_t>(s.m * s.k), 1.0f, 21);
        const auto w = random_values(static_cast<size_t>(s.n * s.k), 0.2f, 22);
        const auto bias = random_values(static_cast<size_t>(s.n), 0.5f, 23);
        const auto initial = random_values(static_cast<size_t>(s.m * s.n), 1.0f, 24);
        std::vector<float> y = initial;
        DenseOptions options;
        options.bias = bias.data();
        options.activation = activation;
        options.output = accumulate ? Output::accumulate : Output::overwrite;
        dense(context, x.data(), s.m, Float32Weights{w.data(), s.n, s.k}, y.data(), options);
        for (int64_t r = 0; r < s.m; ++r) {
          for (int64_t j = 0; j < s.n; ++j) {
            double v = bias[j];
            for (int64_t c = 0; c < s.k; ++c) v += double(x[r * s.k + c]) * w[j * s.k + c];
            if (activation == Activation::gelu) v = gelu_exact(v);
            if (activation == Activation::relu) v = std::max(v, 0.0);
            if (accumulate) v += initial[r * s.n + j];
            ASSERT_NEAR(y[r * s.n + j], v, 2e-5 * (1.0 + std::fabs(v))) << r << "," << j;
          }
        }
      }
    }
  }
}

// The thread count only splits the work: many rows (blocks) and a decoder step's few rows (column
// chunks, each finished on its own, bias, activation and accumulation included) come out the same
// to the bit.
TEST(DenseInt8, SameResultWithAnyThreadCount) {
  for (const Shape& s : {Shape{33, 70, 200}, Shape{5, 517, 200}, Shape{1, 1000, 64}}) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const auto x = random_values(static_cast<size_t>(s.m * s.k), 1.0f, 31);
    const auto bias = random_values(static_cast<size_t>(s.n), 1.0f, 32);
    const auto start = random_values(static_cast<size_t>(s.m * s.n), 1.0f, 33);
    std::vector<int8_t> q(static_cast<size_t>(s.n * s.k));
    std::mt19937 rng(5);
    for (auto& v : q) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
    std::vector<float> scales(static_cast<size_t>(s.n));
    for (size_t j = 0; j < scales.size(); ++j) scales[j] = 2.0f + 0.01f * static_cast<float>(j);
    DenseOptions options;
    options.bias = bias.data();
    options.activation = Activation::gelu;
    options.output = Output::accumulate;
    std::vector<float> one;
    for (const int threads : {1, 2, 3}) {
      ComputeContext context(threads);
      std::vector<float> y = start;
      dense(context, x.data(), s.m, Int8Weights{q.data(), scales.data(), s.n, s.k}, y.data(),
            options);
      if (threads == 1)
        one = y;
      else
        EXPECT_EQ(y, one) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace recognizer::kernels
