#include "kernels/attention.h"

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/dense.h"
#include "kernels/elementwise.h"
#include "kernels/parallel_region.h"
#include "kernels/vector_math.h"

namespace recognizer::kernels {

namespace {

// Query rows handled together: their scores [rows × kv_len] stay in the core's cache between
// the two products.
constexpr int64_t kQueryBlock = 128;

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
ZT_VECTOR_LEVELS(void, query_key_scores,
                 (const float* q, const float* keys, int64_t kv_ld, int64_t kv_len,
                  int64_t head_dim, float scale, float* scores),
                 (q, keys, kv_ld, kv_len, head_dim, scale, scores))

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
ZT_VECTOR_LEVELS(void, weighted_values,
                 (const float* scores, const float* values, int64_t kv_ld, int64_t kv_len,
                  int64_t head_dim, float* out),
                 (scores, values, kv_ld, kv_len, head_dim, out))

void attend_single_query(const float* q, const float* keys, const float* values, int64_t kv_ld,
                         int64_t kv_len, int64_t head_dim, float scale, float* scores, float* out) {
  query_key_scores(q, keys, kv_ld, kv_len, head_dim, scale, scores);
  softmax_rows(scores, 1, kv_len);
  weighted_values(scores, values, kv_ld, kv_len, head_dim, out);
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
ZT_VECTOR_BODY void history_scores_body(const CachedRowsArgs& a, int64_t first, int64_t last,
                                        float* scores) {
  const int64_t per_batch = a.heads * a.length;
  for (int64_t t = first; t < last; ++t) {
    for (int64_t b = 0; b < a.batch; ++b) {
      const int32_t row = a.histories[static_cast<size_t>(t < a.shared ? 0 : b)][t];
      row_scores(a.q + b * a.q_ld, a.rows[static_cast<size_t>(row)], a, a.length,
                 scores + b * per_batch + t);
    }
  }
}
ZT_VECTOR_LEVELS(void, history_scores,
                 (const CachedRowsArgs& a, int64_t first, int64_t last, float* scores),
                 (a, first, last, scores))

// The weighted values of heads [first_head, last_head) of every hypothesis.
ZT_VECTOR_BODY void history_values_body(const CachedRowsArgs& a, const float* weights,
                                        int64_t first_head, int64_t last_head) {
  const int64_t hd = a.head_dim;
  const int64_t per_batch = a.heads * a.length;
  for (int64_t b = 0; b < a.batch; ++b) {
    float* out = a.out + b * a.out_ld;
    for (int64_t i = first_head * hd; i < last_head * hd; ++i) out[i] = 0.0f;
  }
  for (int64_t t = 0; t < a.length; ++t) {
    for (int64_t b = 0; b < a.batch; ++b) {
      const int32_t row = a.histories[static_cast<size_t>(t < a.shared ? 0 : b)][t];
      const float* value = a.rows[static_cast<size_t>(row)] + a.value_offset;
      float* out = a.out + b * a.out_ld;
      for (int64_t h = first_head; h < last_head; ++h) {
        const float weight = weights[b * per_batch + h * a.length + t];
        ZT_SIMD()
        for (int64_t e = 0; e < hd; ++e) out[h * hd + e] += weight * value[h * hd + e];
      }
    }
  }
}
ZT_VECTOR_LEVELS(void, history_values,
                 (const CachedRowsArgs& a, const float* weights, int64_t first_head,
                  int64_t last_head),
                 (a, weights, first_head, last_head))

}  // namespace

void attend_cached_rows(ComputeContext& context, const CachedRowsArgs& a) {
  if (a.batch <= 0 || a.length <= 0) return;
  use_context_threads(context);
  auto& impl = context.impl();
  float* scores = grow(impl.float_accumulator, static_cast<size_t>(a.batch * a.heads * a.length));
  const int team = a.batch * a.length >= 64 ? context.threads() : 1;
  // Hypotheses run side by side, row by row, so that the rows they share (the prompt's) are read
  // once per step instead of once per hypothesis. The sums over positions keep their order.
  RegionFailure failure;
#pragma omp parallel num_threads(team)
  {
    // Every thread reaches the barriers whatever fails: the guards are between them.
    failure.guard([&] {
      const auto [first, last] = thread_share(a.length);
      history_scores(a, first, last, scores);
    });
#pragma omp barrier
#pragma omp single
    failure.guard([&] { softmax_rows(scores, a.batch * a.heads, a.length); });
    failure.guard([&] {
      const auto [first_head, last_head] = thread_share(a.heads);
      history_values(a, scores, first_head, last_head);
    });
  }
  failure.rethrow();
}

void multi_head_attention(ComputeContext& context, const AttentionArgs& args) {
  const AttentionArgs& a = args;
  use_context_threads(context);
  auto& impl = context.impl();
  const int threads = context.threads();
  const int64_t block = std::min(kQueryBlock, a.q_len);
  impl.reserve_thread_scratch(threads, static_cast<size_t>(block * a.kv_len));

  const int64_t kv_head_stride = a.kv_head_stride != 0 ? a.kv_head_stride : a.head_dim;
  const int64_t blocks = (a.q_len + block - 1) / block;
  const int64_t items = a.batch * a.heads * blocks;
  const int64_t work = a.q_len * a.kv_len * a.head_dim * a.batch * a.heads;
  const int team = work >= (1 << 16) ? threads : 1;

  RegionFailure failure;
#pragma omp parallel for num_threads(team) schedule(dynamic)
  for (int64_t item = 0; item < items; ++item)
    failure.guard([&] {
      const int64_t b = item / (a.heads * blocks);
      const int64_t h = (item / blocks) % a.heads;
      const int64_t first = (item % blocks) * block;
      const int64_t rows = std::min(block, a.q_len - first);
      const float* q = a.q + b * a.q_batch_stride + first * a.q_ld + h * a.head_dim;
      const float* keys = a.keys[static_cast<size_t>(b)] + h * kv_head_stride;
      const float* values = a.values[static_cast<size_t>(b)] + h * kv_head_stride;
      float* out = a.out + b * a.out_batch_stride + first * a.out_ld + h * a.head_dim;
      float* scores = impl.my_scratch();

      if (rows == 1) {
        const int64_t visible = a.causal ? a.kv_len - a.q_len + first + 1 : a.kv_len;
        attend_single_query(q, keys, values, a.kv_ld, visible, a.head_dim, a.scale, scores, out);
        return;
      }
      gemm_f32(context, false, true, rows, a.kv_len, a.head_dim, a.scale, q, a.q_ld, keys, a.kv_ld,
               0.0f, scores, a.kv_len);
      for (int64_t r = 0; r < rows; ++r) {
        float* row = scores + r * a.kv_len;
        const int64_t visible = a.causal ? a.kv_len - a.q_len + first + r + 1 : a.kv_len;
        softmax_rows(row, 1, visible);
        std::fill(row + visible, row + a.kv_len, 0.0f);
      }
      gemm_f32(context, false, false, rows, a.head_dim, a.kv_len, 1.0f, scores, a.kv_len, values,
               a.kv_ld, 0.0f, out, a.out_ld);
    });
  failure.rethrow();
}

}  // namespace recognizer::kernels
