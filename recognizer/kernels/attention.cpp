#include "kernels/attention.h"

#include <algorithm>

#include "kernels/attention_loops.h"
#include "kernels/context_impl.h"
#include "kernels/dense.h"
#include "kernels/elementwise.h"

namespace recognizer::kernels {

namespace {

// Query rows handled together: their scores [rows × kv_len] stay in the core's cache between
// the two products.
constexpr int64_t kQueryBlock = 128;

void attend_single_query(const float* q, const float* keys, const float* values, int64_t kv_ld,
                         int64_t kv_len, int64_t head_dim, float scale, float* scores, float* out) {
  query_key_scores(q, keys, kv_ld, kv_len, head_dim, scale, scores);
  softmax_rows(scores, 1, kv_len);
  weighted_values(scores, values, kv_ld, kv_len, head_dim, out);
}

}  // namespace

void attend_cached_rows(ComputeContext& context, const CachedRowsArgs& a) {
  if (a.batch <= 0 || a.length <= 0) return;
  auto& impl = context.impl();
  float* scores = grow(impl.float_accumulator, static_cast<size_t>(a.batch * a.heads * a.length));
  const int team = a.batch * a.length >= 64 ? context.threads() : 1;
  const CachedRowLists lists{a.rows.data(), a.histories.data()};
  // Hypotheses run side by side, row by row, so that the rows they share (the prompt's) are read
  // once per step instead of once per hypothesis. The sums over positions keep their order.
  parallel_for(context, a.length, team, [&](int64_t first, int64_t last, int) {
    history_scores(a, lists, first, last, scores);
  });
  softmax_rows(scores, a.batch * a.heads, a.length);
  impl.reserve_thread_scratch(team, static_cast<size_t>(a.batch * a.heads * a.head_dim));
  impl.pool.run(a.heads, 1, team, [&](int64_t first, int64_t last, int thread) {
    history_values(a, lists, scores, first, last, impl.my_scratch(thread));
  });
}

void multi_head_attention(ComputeContext& context, const AttentionArgs& args) {
  const AttentionArgs& a = args;
  auto& impl = context.impl();
  const int threads = context.threads();
  const int64_t block = std::min(kQueryBlock, a.q_len);
  impl.reserve_thread_scratch(threads, static_cast<size_t>(block * a.kv_len));

  const int64_t kv_head_stride = a.kv_head_stride != 0 ? a.kv_head_stride : a.head_dim;
  const int64_t blocks = (a.q_len + block - 1) / block;
  const int64_t items = a.batch * a.heads * blocks;
  const int64_t work = a.q_len * a.kv_len * a.head_dim * a.batch * a.heads;
  const int team = work >= (1 << 16) ? threads : 1;

  impl.pool.run(items, 1, team, [&](int64_t first_item, int64_t last_item, int thread) {
    for (int64_t item = first_item; item < last_item; ++item) {
      const int64_t b = item / (a.heads * blocks);
      const int64_t h = (item / blocks) % a.heads;
      const int64_t first = (item % blocks) * block;
      const int64_t rows = std::min(block, a.q_len - first);
      const float* q = a.q + b * a.q_batch_stride + first * a.q_ld + h * a.head_dim;
      const float* keys = a.keys[static_cast<size_t>(b)] + h * kv_head_stride;
      const float* values = a.values[static_cast<size_t>(b)] + h * kv_head_stride;
      float* out = a.out + b * a.out_batch_stride + first * a.out_ld + h * a.head_dim;
      float* scores = impl.my_scratch(thread);

      if (rows == 1) {
        const int64_t visible = a.causal ? a.kv_len - a.q_len + first + 1 : a.kv_len;
        attend_single_query(q, keys, values, a.kv_ld, visible, a.head_dim, a.scale, scores, out);
        continue;
      }
      // Inside the region the products run on this thread alone.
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
    }
  });
}

}  // namespace recognizer::kernels
