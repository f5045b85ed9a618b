#pragma once
// The attention loops left to the compiler's vectoriser, compiled once per processor level (see
// vector_math.h); attention.cpp and level_copies.cpp include this.

#include <cstdint>

#include "kernels/attention.h"
#include "kernels/vector_math.h"

namespace recognizer::kernels {

// The lists of CachedRowsArgs as plain pointers, for the loops: those call no inline code that
// other files compile too (see vector_math.h), std::span's members included.
struct CachedRowLists {
  const float* const* rows;
  const int32_t* const* histories;
};

namespace ZT_VECTOR_NS {

// A block of a single query row (a one-token prompt, or the last row of a longer one) against its
// keys without matrix product calls, whose overhead would exceed the arithmetic.
ZT_VECTOR_BODY void query_key_scores_body(const float* q, const float* keys, int64_t kv_ld,
                                          int64_t kv_len, int64_t head_dim, float scale,
                                          float* scores) {
  for (int64_t j = 0; j < kv_len; ++j) {
    const float* key = keys + j * kv_ld;
    float sum = 0.0f;
    ZT_SIMD(reduction(+ : sum))
    for (int64_t e = 0; e < head_dim; ++e) sum += q[e] * key[e];
    scores[j] = scale * sum;
  }
}

ZT_VECTOR_BODY void weighted_values_body(const float* scores, const float* values, int64_t kv_ld,
                                         int64_t kv_len, int64_t head_dim, float* out) {
  for (int64_t e = 0; e < head_dim; ++e) out[e] = 0.0f;
  for (int64_t j = 0; j < kv_len; ++j) {
    const float* value = values + j * kv_ld;
    const float weight = scores[j];
    ZT_SIMD()
    for (int64_t e = 0; e < head_dim; ++e) out[e] += weight * value[e];
  }
}

// Every head of one query against one cached row: scores[h · stride].
inline void row_scores(const float* q, const float* key, const CachedRowsArgs& a, int64_t stride,
                       float* scores) {
  const int64_t hd = a.head_dim;
  for (int64_t h = 0; h < a.heads; ++h) {
    float sum = 0.0f;
    ZT_SIMD(reduction(+ : sum))
    for (int64_t e = 0; e < hd; ++e) sum += q[h * hd + e] * key[h * hd + e];
    scores[h * stride] = a.scale * sum;
  }
}

// Scores of positions [first, last) of every hypothesis, into [batch][heads][length]. A shared
// row is read once for all hypotheses.
ZT_VECTOR_BODY void history_scores_body(const CachedRowsArgs& a, CachedRowLists lists,
                                        int64_t first, int64_t last, float* scores) {
  const int64_t per_batch = a.heads * a.length;
  for (int64_t t = first; t < last; ++t) {
    for (int64_t b = 0; b < a.batch; ++b) {
      const int32_t row = lists.histories[t < a.shared ? 0 : b][t];
      row_scores(a.q + b * a.q_ld, lists.rows[row], a, a.length, scores + b * per_batch + t);
    }
  }
}

// The weighted values of heads [first_head, last_head) of every hypothesis. The sums build up in
// `sums` (batch × heads of the range × head_dim, the calling thread's own) and are copied out at
// the end: threads working on neighbouring heads would otherwise write the same cache lines at
// every position.
ZT_VECTOR_BODY void history_values_body(const CachedRowsArgs& a, CachedRowLists lists,
                                        const float* weights, int64_t first_head, int64_t last_head,
                                        float* sums) {
  const int64_t hd = a.head_dim;
  const int64_t per_batch = a.heads * a.length;
  const int64_t width = (last_head - first_head) * hd;
  for (int64_t i = 0; i < a.batch * width; ++i) sums[i] = 0.0f;
  for (int64_t t = 0; t < a.length; ++t) {
    for (int64_t b = 0; b < a.batch; ++b) {
      const int32_t row = lists.histories[t < a.shared ? 0 : b][t];
      const float* value = lists.rows[row] + a.value_offset + first_head * hd;
      float* sum = sums + b * width;
      for (int64_t h = 0; h < last_head - first_head; ++h) {
        const float weight = weights[b * per_batch + (first_head + h) * a.length + t];
        ZT_SIMD()
        for (int64_t e = 0; e < hd; ++e) sum[h * hd + e] += weight * value[h * hd + e];
      }
    }
  }
  for (int64_t b = 0; b < a.batch; ++b) {
    float* out = a.out + b * a.out_ld + first_head * hd;
    for (int64_t i = 0; i < width; ++i) out[i] = sums[b * width + i];
  }
}

}  // namespace ZT_VECTOR_NS

ZT_VECTOR_LEVELS(void, query_key_scores,
                 (const float* q, const float* keys, int64_t kv_ld, int64_t kv_len,
                  int64_t head_dim, float scale, float* scores),
                 (q, keys, kv_ld, kv_len, head_dim, scale, scores))
ZT_VECTOR_LEVELS(void, weighted_values,
                 (const float* scores, const float* values, int64_t kv_ld, int64_t kv_len,
                  int64_t head_dim, float* out),
                 (scores, values, kv_ld, kv_len, head_dim, out))
ZT_VECTOR_LEVELS(void, history_scores,
                 (const CachedRowsArgs& a, CachedRowLists lists, int64_t first, int64_t last,
                  float* scores),
                 (a, lists, first, last, scores))
ZT_VECTOR_LEVELS(void, history_values,
                 (const CachedRowsArgs& a, CachedRowLists lists, const float* weights,
                  int64_t first_head, int64_t last_head, float* sums),
                 (a, lists, weights, first_head, last_head, sums))

}  // namespace recognizer::kernels
