#pragma once
// What a ComputeContext holds, shared by the kernel sources only.

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "kernels/compute_context.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace recognizer::kernels {

// Scratch storage that only ever grows, so steady-state calls allocate nothing.
template <typename T>
T* grow(std::vector<T>& buffer, size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

struct ComputeContext::Impl {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};

  // int8 weight products (s8 or u8 activations × s8 → s32) by (m, n, k, unsigned activations).
  // The decoder's m changes with the prompt length and the number of hypotheses, so the map is
  // bounded and simply cleared when it grows too large.
  std::map<std::tuple<int64_t, int64_t, int64_t, bool>, dnnl::matmul> int8_products;

  // Convolutions by weights and shape, each with its weights in the primitive's layout.
  struct Convolution {
    dnnl::primitive primitive;
    dnnl::memory::desc src, dst;
    dnnl::memory weights;
  };
  std::map<std::pair<const float*, dnnl::memory::dims>, Convolution> convolutions;

  std::vector<int8_t> quantized_rows;
  std::vector<float> row_scales;
  std::vector<int32_t> int_accumulator;
  // The activations' positive and negative parts, and the second product, where oneDNN's byte
  // products are not exact (see exact_byte_products).
  std::vector<uint8_t> activation_parts;
  std::vector<int32_t> negative_accumulator;
  std::vector<float> float_accumulator;
  std::vector<std::vector<float>> thread_scratch;

  dnnl::matmul& int8_product(int64_t m, int64_t n, int64_t k, bool unsigned_activations);

  // Makes every one of `threads` per-thread buffers hold at least `count` floats.
  void reserve_thread_scratch(int threads, size_t count) {
    if (thread_scratch.size() < static_cast<size_t>(threads))
      thread_scratch.resize(static_cast<size_t>(threads));
    for (auto& buffer : thread_scratch) grow(buffer, count);
  }
  // The calling thread's buffer.
  float* my_scratch();
};

// The calling thread's number within its OpenMP team (0 outside one).
inline int current_thread() {
#if defined(_OPENMP)
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The calling team member's contiguous share [first, last) of `count` items.
inline std::pair<int64_t, int64_t> thread_share(int64_t count) {
#if defined(_OPENMP)
  const int64_t parts = omp_get_num_threads();
#else
  const int64_t parts = 1;
#endif
  const int64_t size = (count + parts - 1) / parts;
  const int64_t first = std::min<int64_t>(count, current_thread() * size);
  return {first, std::min<int64_t>(count, first + size)};
}

inline float* ComputeContext::Impl::my_scratch() {
  return thread_scratch[static_cast<size_t>(current_thread())].data();
}

// Whether oneDNN multiplies signed int8 activations by int8 weights exactly on this processor.
// Without the VNNI byte dot products its kernels add 128 to the activations and multiply the
// unsigned bytes pairwise into 16 bits, which saturates: (255·127)·2 > 32767, so rows with large
// values come out plainly wrong. Activations that are unsigned and below 128 never saturate.
bool exact_byte_products();

// Makes the calling thread's oneDNN and OpenMP work use the context's thread count. The count is
// a property of the calling thread, so nothing leaks to threads serving other models.
void use_context_threads(const ComputeContext& context);

}  // namespace recognizer::kernels
