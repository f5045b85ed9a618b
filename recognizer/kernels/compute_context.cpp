#include "kernels/compute_context.h"

#include <algorithm>

#include "kernels/context_impl.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace recognizer::kernels {

namespace {

constexpr size_t kMaxCachedProducts = 256;

}  // namespace

ComputeContext::ComputeContext(int threads)
    : threads_(std::max(1, threads)), impl_(std::make_unique<Impl>()) {}

ComputeContext::~ComputeContext() = default;

void ComputeContext::release_scratch() {
  auto& impl = *impl_;
  impl.quantized_rows = {};
  impl.row_scales = {};
  impl.int_accumulator = {};
  impl.float_accumulator = {};
  impl.thread_scratch = {};
}

void use_context_threads(const ComputeContext& context) {
#if defined(_OPENMP)
  // oneDNN's CPU runtime in the supported builds is OpenMP: its parallel regions follow the
  // calling thread's nthreads setting.
  omp_set_num_threads(context.threads());
#else
  (void)context;
#endif
}

dnnl::matmul& ComputeContext::Impl::int8_product(int64_t m, int64_t n, int64_t k) {
  const auto key = std::make_tuple(m, n, k);
  if (auto found = int8_products.find(key); found != int8_products.end()) return found->second;
  if (int8_products.size() >= kMaxCachedProducts) int8_products.clear();

  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::desc src({m, k}, dt::s8, tag::ab);
  // The model stores W as [n × k] row-major, which is the [k × n] operand in column-major order.
  const dnnl::memory::desc weights({k, n}, dt::s8, tag::ba);
  const dnnl::memory::desc dst({m, n}, dt::s32, tag::ab);
#if DNNL_VERSION_MAJOR >= 3
  const dnnl::matmul::primitive_desc pd(engine, src, weights, dst);
#else
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), engine);
#endif
  return int8_products.emplace(key, dnnl::matmul(pd)).first->second;
}

}  // namespace recognizer::kernels
