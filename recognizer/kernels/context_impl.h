#pragma once
// What a ComputeContext holds, shared by the kernel sources only.

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "kernels/compute_context.h"
#include "kernels/thread_pool.h"

namespace recognizer::kernels {

// Scratch storage that only ever grows, so steady-state calls allocate nothing.
template <typename T>
T* grow(std::vector<T>& buffer, size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

struct ComputeContext::Impl {
  explicit Impl(int threads) : pool(threads) {}

  ThreadPool pool;
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};

  // Convolutions by weights and shape, in blocks of output channels, each with its weights in the
  // primitive's layout. Every primitive is made with a scratchpad of ours: oneDNN's own is bound to
  // the thread that made the primitive, and the blocks run on several threads at once.
  struct Convolution {
    dnnl::primitive primitive;
    dnnl::memory::desc src, dst, scratchpad;
    dnnl::memory weights;
    int64_t first_channel = 0;
    int64_t channels = 0;
  };
  std::map<std::pair<const float*, dnnl::memory::dims>, std::vector<Convolution>> convolutions;

  // A oneDNN stream and scratchpad per pool thread.
  std::vector<dnnl::stream> streams;
  std::vector<std::vector<uint8_t>> scratchpads;

  std::vector<int8_t> quantized_rows;
  std::vector<float> row_scales;
  std::vector<int32_t> int_accumulator;
  // The activations' positive and negative parts, and the second product, where oneDNN's byte
  // products are not exact (see exact_byte_products).
  std::vector<uint8_t> activation_parts;
  std::vector<int32_t> negative_accumulator;
  // The activations widened to 16 bits for the pair product that replaces those on AVX2.
  std::vector<int16_t> widened_rows;
  std::vector<float> float_accumulator;
  std::vector<std::vector<float>> thread_scratch;

  // Gives every thread of a `team` its stream (made on the caller, before a region).
  void reserve_streams(int team) {
    while (streams.size() < static_cast<size_t>(team)) streams.emplace_back(engine);
    if (scratchpads.size() < static_cast<size_t>(team))
      scratchpads.resize(static_cast<size_t>(team));
  }
  // Executes `primitive` with thread `thread`'s stream and a scratchpad of `desc`'s size.
  void execute(int thread, const dnnl::primitive& primitive, const dnnl::memory::desc& scratchpad,
               std::unordered_map<int, dnnl::memory> args);

  // Makes every one of `threads` per-thread buffers hold at least `count` floats.
  void reserve_thread_scratch(int threads, size_t count) {
    if (thread_scratch.size() < static_cast<size_t>(threads))
      thread_scratch.resize(static_cast<size_t>(threads));
    for (auto& buffer : thread_scratch) grow(buffer, count);
  }
  // The buffer of thread `thread` of the context's pool.
  float* my_scratch(int thread);
};

inline float* ComputeContext::Impl::my_scratch(int thread) {
  return thread_scratch[static_cast<size_t>(thread)].data();
}

// Runs body(first, last, thread) over [0, items) on `team` of the context's threads, in a few
// chunks per thread so that a thread the system keeps waiting leaves its share to the others.
template <typename Body>
void parallel_for(ComputeContext& context, int64_t items, int team, Body&& body) {
  constexpr int64_t kChunksPerThread = 4;
  const int64_t chunks = static_cast<int64_t>(team) * kChunksPerThread;
  context.impl().pool.run(items, (items + chunks - 1) / chunks, team, body);
}

// Whether oneDNN multiplies signed int8 activations by int8 weights exactly on this processor.
// Without the VNNI byte dot products its kernels add 128 to the activations and multiply the
// unsigned bytes pairwise into 16 bits, which saturates: (255·127)·2 > 32767, so rows with large
// values come out plainly wrong. Activations that are unsigned and below 128 never saturate.
bool exact_byte_products();

// Makes the oneDNN primitives the calling thread executes run on that thread alone. oneDNN's CPU
// runtime in the supported builds is OpenMP, whose teams spin at the end of every region and keep
// threads of their own alive until the process ends; the work is split over the context's pool
// instead, in blocks that each call oneDNN once.
void run_onednn_alone();

}  // namespace recognizer::kernels
