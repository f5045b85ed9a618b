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

constexpr size_t kScratchpadAlignment = 64;

}  // namespace

ComputeContext::ComputeContext(int threads)
    : threads_(std::max(1, threads)), impl_(std::make_unique<Impl>(threads_)) {}

ComputeContext::~ComputeContext() = default;

void ComputeContext::release_scratch() {
  auto& impl = *impl_;
  impl.quantized_rows = {};
  impl.row_scales = {};
  impl.int_accumulator = {};
  impl.activation_parts = {};
  impl.negative_accumulator = {};
  impl.widened_rows = {};
  impl.float_accumulator = {};
  impl.thread_scratch = {};
}

void ComputeContext::for_each(int64_t items, BorrowedCall<int64_t> body) {
  const int team = static_cast<int>(std::min<int64_t>(items, threads_));
  impl_->pool.run(items, 1, team, [&](int64_t first, int64_t last, int) {
    for (int64_t item = first; item < last; ++item) body(item);
  });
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

void run_onednn_alone() {
#if defined(_OPENMP)
  // A property of the calling thread: oneDNN's parallel sections follow its nthreads setting.
  thread_local const bool alone = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)alone;
#endif
}

void ComputeContext::Impl::execute(int thread, const dnnl::primitive& primitive,
                                   const dnnl::memory::desc& scratchpad,
                                   std::unordered_map<int, dnnl::memory> args) {
  if (const size_t size = scratchpad.get_size(); size > 0) {
    // Aligned to a cache line, as oneDNN's own scratchpads are.
    auto& bytes = scratchpads[static_cast<size_t>(thread)];
    auto* base = grow(bytes, size + kScratchpadAlignment);
    const auto misalignment = reinterpret_cast<uintptr_t>(base) % kScratchpadAlignment;
    auto* aligned = base + (misalignment == 0 ? 0 : kScratchpadAlignment - misalignment);
    args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(scratchpad, engine, aligned));
  }
  auto& stream = streams[static_cast<size_t>(thread)];
  primitive.execute(stream, args);
  stream.wait();
}

}  // namespace recognizer::kernels
