#pragma once
// The home of everything the matrix kernels reuse between calls of one run: the thread count and
// the run's own pool of worker threads, the oneDNN engine and streams, convolution primitives,
// and scratch buffers that only grow. One context belongs to one transcription (or one voice
// detector) and is used by one thread at a time; two runs never disturb each other because each
// has its own threads and buffers, even over one loaded model.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernels/borrowed_call.h"

namespace recognizer::kernels {

class ComputeContext {
 public:
  // `threads` < 1 is treated as 1.
  explicit ComputeContext(int threads);
  ~ComputeContext();
  ComputeContext(const ComputeContext&) = delete;
  ComputeContext& operator=(const ComputeContext&) = delete;

  int threads() const { return threads_; }

  // Calls body(item) for every item in [0, items), on as many of the context's threads as there
  // are items: for a few large independent pieces of work, such as the rows of a decoder step's
  // logits. An exception from any item is rethrown here once all of them are over.
  void for_each(int64_t items, BorrowedCall<int64_t> body);

  // Frees the scratch buffers, which keep the size of the largest operation since the last call
  // (tens of MB after an encoder pass), for when the next operations are much smaller.
  void release_scratch();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  int threads_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace recognizer::kernels
