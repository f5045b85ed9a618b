#include "kernels/compute_context.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/cpu_level.h"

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
  impl.activation_parts = {};
  impl.negative_accumulator = {};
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

bool exact_byte_products() {
  // The VNNI bit of oneDNN's AVX-512 levels; its kernels use the byte dot products from there on.
  static const bool vnni = (static_cast<unsigned>(dnnl_get_effective_cpu_isa()) &
                            (static_cast<unsigned>(dnnl_cpu_isa_avx512_core_vnni) &
                             ~static_cast<unsigned>(dnnl_cpu_isa_avx512_core))) != 0;
  // Below our own VNNI level the split form is taken on any processor, so the tests that lower
  // the level run it everywhere; it gives the same sums.
  return vnni && cpu_level() == CpuLevel::avx512_vnni;
}

dnnl::matmul& ComputeContext::Impl::int8_product(int64_t m, int64_t n, int64_t k,
                                                 bool unsigned_activations) {
  const auto key = std::make_tuple(m, n, k, unsigned_activations);
  if (auto found = int8_products.find(key); found != int8_products.end()) return found->second;
  if (int8_products.size() >= kMaxCachedProducts) int8_products.clear();

  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::desc src({m, k}, unsigned_activations ? dt::u8 : dt::s8, tag::ab);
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
