#pragma once
// The windowed attention's loops left to the compiler's vectoriser, compiled once per processor
// level (see vector_math.h); window_attention.cpp and level_copies.cpp include this.

#include <cstdint>

#include "kernels/vector_math.h"
#include "kernels/window_attention.h"

namespace recognizer::kernels {

// A group of query rows of one head and what they attend to; outside the level namespaces, as
// the copies of every level take it.
struct WindowGroup {
  const float* q;
  int64_t q_ld;
  const float* keys;
  const float* values;
  int64_t positions;
  int64_t head_dim;
  float scale;
  float* scores;  // [rows][padded positions]
  float* out;
  int64_t out_ld;
};

namespace ZT_VECTOR_NS {

inline int64_t padded_positions(int64_t positions) {
  return (positions + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
}

ZT_VECTOR_BODY void group_scores_portable_body(const WindowGroup& g, int64_t rows) {
  const int64_t stride = padded_positions(g.positions);
  const int64_t hd = g.head_dim;
  for (int64_t r = 0; r < rows; ++r) {
    float* s = g.scores + r * stride;
    const float* q = g.q + r * g.q_ld;
    for (int64_t block = 0; block < stride; block += kKeyBlock) {
      float acc[kKeyBlock] = {};
      const float* keys = g.keys + block * hd;
      for (int64_t e = 0; e < hd; ++e) {
        const float qe = q[e];
        ZT_SIMD()
        for (int64_t l = 0; l < kKeyBlock; ++l) acc[l] += qe * keys[e * kKeyBlock + l];
      }
      for (int64_t l = 0; l < kKeyBlock; ++l) s[block + l] = g.scale * acc[l];
    }
  }
}

ZT_VECTOR_BODY void group_values_portable_body(const WindowGroup& g, int64_t rows) {
  const int64_t stride = padded_positions(g.positions);
  const int64_t hd = g.head_dim;
  for (int64_t r = 0; r < rows; ++r) {
    float* out = g.out + r * g.out_ld;
    const float* p = g.scores + r * stride;
    for (int64_t e = 0; e < hd; ++e) out[e] = 0.0f;
    for (int64_t j = 0; j < g.positions; ++j) {
      const float* v = g.values + j * hd;
      const float w = p[j];
      ZT_SIMD()
      for (int64_t e = 0; e < hd; ++e) out[e] += w * v[e];
    }
  }
}

}  // namespace ZT_VECTOR_NS

ZT_VECTOR_LEVELS(void, group_scores_portable, (const WindowGroup& g, int64_t rows), (g, rows))
ZT_VECTOR_LEVELS(void, group_values_portable, (const WindowGroup& g, int64_t rows), (g, rows))

}  // namespace recognizer::kernels
