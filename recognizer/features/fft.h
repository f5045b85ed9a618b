#pragma once
// Mixed-radix FFTs for the small fixed sizes the audio front end needs (400 and 512 points), in
// double precision so their rounding stays far below the float32 results they feed.

#include <complex>
#include <cstddef>
#include <vector>

namespace recognizer::features {

class Fft {
 public:
  // n must be a product of 2, 3, 4 and 5.
  explicit Fft(std::size_t n);

  std::size_t size() const noexcept { return n_; }

  // Forward transform (e^{-2πi kn/N}, unscaled) of `in` into `out`; both hold size() values and
  // must not overlap.
  void forward(const std::complex<double>* in, std::complex<double>* out) const;

 private:
  void recurse(const std::complex<double>* in, std::complex<double>* out, std::size_t n,
               std::size_t stride, std::size_t level) const;

  std::size_t n_;
  std::vector<std::size_t> factors_;
  std::vector<std::complex<double>> twiddles_;  // e^{-2πi k/n_}
};

// Transform of a real sequence of even length n through a complex one of length n/2.
class RealFft {
 public:
  explicit RealFft(std::size_t n);

  std::size_t size() const noexcept { return n_; }

  // `in` holds size() values; `out` receives bins 0..size()/2.
  void forward(const double* in, std::complex<double>* out);

 private:
  std::size_t n_;
  Fft half_;
  std::vector<std::complex<double>> twiddles_;  // e^{-2πi k/n_}, k <= n_/2
  std::vector<std::complex<double>> packed_, spectrum_;
};

}  // namespace recognizer::features
