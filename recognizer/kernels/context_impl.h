#pragma once
// What a ComputeContext holds, shared by the kernel sources only.

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "kernels/compute_context.h"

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

  // int8 × int8 → int32 products by (m, n, k). The decoder's m changes with the prompt length and
  // the number of hypotheses, so the map is bounded and simply cleared when it grows too large.
  std::map<std::tuple<int64_t, int64_t, int64_t>, dnnl::matmul> int8_products;

  std::vector<int8_t> quantized_rows;
  std::vector<float> row_scales;
  std::vector<int32_t> int_accumulator;
  std::vector<float> float_accumulator;
  std::vector<std::vector<float>> thread_scratch;

  dnnl::matmul& int8_product(int64_t m, int64_t n, int64_t k);
};

// Makes the calling thread's oneDNN and OpenMP work use the context's thread count. The count is
// a property of the calling thread, so nothing leaks to threads serving other models.
void use_context_threads(const ComputeContext& context);

}  // namespace recognizer::kernels
