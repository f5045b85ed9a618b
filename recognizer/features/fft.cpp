#include "features/fft.h"

#include <array>
#include <numbers>
#include <stdexcept>

namespace recognizer::features {

namespace {

std::complex<double> unit_root(std::size_t k, std::size_t n) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
  return {std::cos(angle), std::sin(angle)};
}

// Plain complex product: the library operator also handles infinities and NaNs, which cannot
// occur here, at several times the cost.
inline std::complex<double> multiply(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

Fft::Fft(std::size_t n) : n_(n) {
  if (n == 0) throw std::invalid_argument("FFT size must be positive");
  std::size_t rest = n;
  for (const std::size_t p : {4u, 2u, 3u, 5u}) {
    while (rest % p == 0) {
      factors_.push_back(p);
      rest /= p;
    }
  }
  if (rest != 1) throw std::invalid_argument("FFT size must be a product of 2, 3 and 5");
  twiddles_.resize(n);
  for (std::size_t k = 0; k < n; ++k) twiddles_[k] = unit_root(k, n);
}

void Fft::forward(const std::complex<double>* in, std::complex<double>* out) const {
  recurse(in, out, n_, 1, 0);
}

// Decimation in time: the p interleaved subsequences are transformed into consecutive blocks
// of `out`, then combined in place, each output group reading exactly the slots it overwrites.
void Fft::recurse(const std::complex<double>* in, std::complex<double>* out, std::size_t n,
                  std::size_t stride, std::size_t level) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const std::size_t p = factors_[level];
  const std::size_t m = n / p;
  for (std::size_t r = 0; r < p; ++r)
    recurse(in + r * stride, out + r * m, m, stride * p, level + 1);
  const std::size_t step = n_ / n;  // table index of e^{-2πi/n}
  const std::size_t root_p = n_ / p;
  std::array<std::complex<double>, 5> t;
  for (std::size_t k = 0; k < m; ++k) {
    t[0] = out[k];
    // r·k·step < p·m·(n_/n) = n_, so the index needs no wrapping.
    for (std::size_t r = 1; r < p; ++r) t[r] = multiply(out[r * m + k], twiddles_[r * k * step]);
    for (std::size_t s = 0; s < p; ++s) {
      std::complex<double> sum = t[0];
      std::size_t root = 0;  // (r·s mod p) for r = 1, 2, ...
      for (std::size_t r = 1; r < p; ++r) {
        root += s;
        if (root >= p) root -= p;
        sum += multiply(t[r], twiddles_[root * root_p]);
      }
      out[s * m + k] = sum;
    }
  }
}

RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
  if (n % 2 != 0) throw std::invalid_argument("real FFT size must be even");
  twiddles_.resize(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) twiddles_[k] = unit_root(k, n);
  packed_.resize(n / 2);
  spectrum_.resize(n / 2);
}

// With z[j] = x[2j] + i·x[2j+1] and Z its transform, the even and odd halves separate as
// E[k] = (Z[k] + conj Z[h-k]) / 2 and O[k] = (Z[k] - conj Z[h-k]) / 2i, and X[k] = E[k] + w^k O[k].
void RealFft::forward(const double* in, std::complex<double>* out) {
  const std::size_t h = n_ / 2;
  for (std::size_t j = 0; j < h; ++j) packed_[j] = {in[2 * j], in[2 * j + 1]};
  half_.forward(packed_.data(), spectrum_.data());
  for (std::size_t k = 0; k <= h; ++k) {
    const std::complex<double> a = spectrum_[k % h];
    const std::complex<double> b = std::conj(spectrum_[(h - k) % h]);
    const std::complex<double> even = 0.5 * (a + b);
    const std::complex<double> d = a - b;
    const std::complex<double> odd(0.5 * d.imag(), -0.5 * d.real());  // (a − b) / 2i
    out[k] = even + multiply(twiddles_[k], odd);
  }
}

}  // namespace recognizer::features
