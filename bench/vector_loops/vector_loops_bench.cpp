// One of the compiler-vectorised loops over a Whisper "small" sized tensor, run many times in one
// process, so that whole-process timings (one command per level, compared side by side) show what
// each processor level's copy is worth:
//
//   vector_loops_bench gelu|softmax|layer_norm [--cpu-level portable|avx2|avx512] [--repeat N]
//
// gelu: the 1500 × 3072 hidden layer of a feed-forward block; softmax: one head's 1500 × 1500
// self-attention scores; layer_norm: 1500 frames of 768. The baseline level is what a build runs
// where the compiler cannot make the wider copies.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernels/compute_context.h"
#include "kernels/cpu_level.h"
#include "kernels/elementwise.h"

namespace {

using recognizer::kernels::CpuLevel;

constexpr int64_t kFrames = 1500;
constexpr int64_t kWidth = 768;

std::vector<float> random_values(size_t count, float spread) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-spread, spread);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(generator);
  return values;
}

int usage() {
  std::fprintf(stderr,
               "usage: vector_loops_bench gelu|softmax|layer_norm "
               "[--cpu-level portable|avx2|avx512] [--repeat N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string kernel = argv[1];
  int repeat = 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--repeat") {
      repeat = std::atoi(value.c_str());
    } else if (arg == "--cpu-level") {
      recognizer::kernels::limit_cpu_level(
          recognizer::kernels::cpu_level_named(value).value_or(CpuLevel::avx512_vnni));
    } else {
      return usage();
    }
  }
  double checksum = 0.0;
  if (kernel == "gelu") {
    // Applied to its own results again: the loop has no branches, so its cost does not depend
    // on the values.
    std::vector<float> x = random_values(kFrames * 4 * kWidth, 4.0f);
    for (int r = 0; r < repeat; ++r)
      recognizer::kernels::gelu(x.data(), static_cast<int64_t>(x.size()));
    checksum = x[x.size() / 2];
  } else if (kernel == "softmax") {
    std::vector<float> x = random_values(kFrames * kFrames, 8.0f);
    for (int r = 0; r < repeat; ++r) recognizer::kernels::softmax_rows(x.data(), kFrames, kFrames);
    checksum = x[x.size() / 2];
  } else if (kernel == "layer_norm") {
    // One thread: the loop's own speed, not the machine's core count.
    recognizer::kernels::ComputeContext context(1);
    const std::vector<float> x = random_values(kFrames * kWidth, 2.0f);
    const std::vector<float> gamma = random_values(kWidth, 1.0f);
    const std::vector<float> beta = random_values(kWidth, 1.0f);
    std::vector<float> y(x.size());
    for (int r = 0; r < repeat; ++r)
      recognizer::kernels::layer_norm(context, x.data(), kFrames, kWidth, gamma.data(), beta.data(),
                                      1e-5f, y.data());
    checksum = y[y.size() / 2];
  } else {
    return usage();
  }
  std::printf("%s ×%d, middle element %.6g\n", kernel.c_str(), repeat, checksum);
  return 0;
}
