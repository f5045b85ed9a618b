#include "features/fft.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace recognizer::features {
namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < n; ++j)
      sum += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j * k % n) /
                                        static_cast<double>(n));
    out[k] = sum;
  }
  return out;
}

class FftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftSizes, ComplexAndRealTransformsMatchTheDefinition) {
  const std::size_t n = GetParam();
  std::mt19937 rng(static_cast<unsigned>(n));
  std::normal_distribution<double> noise;
  std::vector<std::complex<double>> complex_input(n);
  for (auto& v : complex_input) v = {noise(rng), noise(rng)};
  std::vector<std::complex<double>> out(n);
  Fft(n).forward(complex_input.data(), out.data());
  const auto expected = naive_dft(complex_input);
  for (std::size_t k = 0; k < n; ++k)
    EXPECT_LT(std::abs(out[k] - expected[k]), 1e-9) << "bin " << k;

  if (n % 2 != 0) return;
  std::vector<double> real_input(n);
  std::vector<std::complex<double>> as_complex(n);
  for (std::size_t j = 0; j < n; ++j) as_complex[j] = real_input[j] = noise(rng);
  std::vector<std::complex<double>> half(n / 2 + 1);
  RealFft(n).forward(real_input.data(), half.data());
  const auto expected_real = naive_dft(as_complex);
  for (std::size_t k = 0; k <= n / 2; ++k)
    EXPECT_LT(std::abs(half[k] - expected_real[k]), 1e-9) << "bin " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftSizes, ::testing::Values(1, 2, 3, 5, 8, 12, 200, 400, 512),
                         [](const auto& info) { return "size_" + std::to_string(info.param); });

TEST(Fft, RejectsSizesWithOtherPrimeFactors) {
  EXPECT_THROW(Fft(7), std::invalid_argument);
  EXPECT_THROW(RealFft(14), std::invalid_argument);
}

}  // namespace
}  // namespace recognizer::features
