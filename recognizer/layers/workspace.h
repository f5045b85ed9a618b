#pragma once
// What every layer runs with: the model's compute context (threads, kernel primitives and the
// kernels' own scratch) and the buffers a forward pass hands from one layer to the next.

#include <cstddef>
#include <vector>

#include "kernels/compute_context.h"

namespace recognizer::layers {

using ComputeContext = kernels::ComputeContext;

// `buffer` holding at least `count` elements. Buffers only grow, so calls in a steady state
// allocate nothing.
template <typename T>
T* sized(std::vector<T>& buffer, std::size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// Intermediate results inside a layer, reused by every layer and every call of one forward pass
// (an encoder pass, a decoder): each keeps the size of its largest use.
struct Scratch {
  std::vector<float> normed;     // the layer's input after its layer norm
  std::vector<float> projected;  // the input projections (query, key, value)
  std::vector<float> attended;   // the attention result, before the output projection
  std::vector<float> hidden;     // the feed-forward layer's inner activations
};

}  // namespace recognizer::layers
