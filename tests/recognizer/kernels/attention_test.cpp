#include "kernels/attention.h"
#include "kernels/window_attention.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_levels.h"
#include "recognizer/recognizer.h"

namespace recognizer::kernels {
namespace {

struct Case {
  int64_t batch, heads, head_dim, q_len, kv_len;
  bool causal;
  bool shared_kv;
  bool head_major = false;  // each head's keys, then its values, contiguous
};

// Decoder steps (one query), prompts (causal), beams sharing the encoder's keys, and query counts
// beyond one block of rows.
const Case kCases[] = {{1, 2, 8, 5, 7, true, false},       {1, 3, 16, 1, 9, false, false},
                       {4, 2, 8, 1, 6, true, false},       {3, 2, 8, 1, 50, false, true},
                       {2, 2, 8, 3, 40, false, true},      {1, 2, 4, 300, 300, false, false},
                       {1, 1, 8, 200, 200, true, false},   {5, 3, 16, 1, 70, false, true, true},
                       {2, 2, 8, 4, 30, true, false, true}};

// softmax(scale · q · K ᵀ) · V in double precision, one head; key(j) and value(j) point to row j.
template <typename Key, typename Value>
std::vector<double> naive_attention(const float* q, int64_t rows, int64_t head_dim, float scale,
                                    Key key, Value value) {
  std::vector<double> p(static_cast<size_t>(rows));
  double max = -1e300, sum = 0.0;
  for (int64_t j = 0; j < rows; ++j) {
    double s = 0.0;
    for (int64_t e = 0; e < head_dim; ++e) s += double(q[e]) * key(j)[e];
    p[j] = s * scale;
    max = std::max(max, p[j]);
  }
  for (auto& v : p) sum += (v = std::exp(v - max));
  std::vector<double> out(static_cast<size_t>(head_dim), 0.0);
  for (int64_t e = 0; e < head_dim; ++e)
    for (int64_t j = 0; j < rows; ++j) out[e] += p[j] / sum * value(j)[e];
  return out;
}

TEST(MultiHeadAttention, MatchesNaiveSoftmaxAttention) {
  for (const int threads : {1, 2}) {
    ComputeContext context(threads);
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << "batch " << c.batch << " q " << c.q_len << " kv " << c.kv_len << " causal "
                   << c.causal << " threads " << threads);
      const int64_t d = c.heads * c.head_dim;
      const int64_t q_ld = d + 3;  // rows wider than the heads, as in fused projections
      const int64_t kv_ld = c.head_major ? c.head_dim : 2 * d;
      const int64_t head_stride = c.head_major ? 2 * c.kv_len * c.head_dim : c.head_dim;
      const int64_t value_offset = c.head_major ? c.kv_len * c.head_dim : d;
      std::mt19937 rng(42);
      std::normal_distribution<float> dist(0.0f, 1.0f);
      std::vector<float> q(static_cast<size_t>(c.batch * c.q_len * q_ld));
      for (auto& v : q) v = dist(rng);
      const int64_t kv_sets = c.shared_kv ? 1 : c.batch;
      std::vector<std::vector<float>> memory(static_cast<size_t>(kv_sets));
      std::vector<const float*> keys, values;
      for (auto& m : memory) {
        m.resize(static_cast<size_t>(c.kv_len * 2 * d));
        for (auto& v : m) v = dist(rng);
      }
      for (int64_t b = 0; b < c.batch; ++b) {
        const auto& m = memory[static_cast<size_t>(c.shared_kv ? 0 : b)];
        keys.push_back(m.data());
        values.push_back(m.data() + value_offset);
      }
      std::vector<float> out(static_cast<size_t>(c.batch * c.q_len * d), -7.0f);
      AttentionArgs args;
      args.batch = c.batch;
      args.heads = c.heads;
      args.head_dim = c.head_dim;
      args.q_len = c.q_len;
      args.kv_len = c.kv_len;
      args.q = q.data();
      args.q_ld = q_ld;
      args.q_batch_stride = c.q_len * q_ld;
      args.keys = keys;
      args.values = values;
      args.kv_ld = kv_ld;
      args.kv_head_stride = c.head_major ? head_stride : 0;
      args.out = out.data();
      args.out_ld = d;
      args.out_batch_stride = c.q_len * d;
      args.scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
      args.causal = c.causal;
      multi_head_attention(context, args);

      for (int64_t b = 0; b < c.batch; ++b) {
        for (int64_t h = 0; h < c.heads; ++h) {
          for (int64_t i = 0; i < c.q_len; ++i) {
            const int64_t visible = c.causal ? c.kv_len - c.q_len + i + 1 : c.kv_len;
            const float* qi = q.data() + (b * c.q_len + i) * q_ld + h * c.head_dim;
            const auto expected = naive_attention(
                qi, visible, c.head_dim, args.scale,
                [&](int64_t j) { return keys[b] + j * kv_ld + h * head_stride; },
                [&](int64_t j) { return values[b] + j * kv_ld + h * head_stride; });
            for (int64_t e = 0; e < c.head_dim; ++e) {
              ASSERT_NEAR(out[(b * c.q_len + i) * d + h * c.head_dim + e], expected[e], 2e-5)
                  << "b" << b << " h" << h << " i" << i << " e" << e;
            }
          }
        }
      }
    }
  }
}

// A failure inside the parallel work (here the matrix library refusing rows narrower than a head)
// reaches the caller as an exception instead of ending the program.
TEST(MultiHeadAttention, AFailureInsideTheParallelWorkReachesTheCaller) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    ComputeContext context(threads);
    const int64_t heads = 2, head_dim = 64, q_len = 8, kv_len = 300;
    std::vector<float> q(static_cast<size_t>(q_len * heads * head_dim));
    std::vector<float> memory(static_cast<size_t>(kv_len * 2 * heads * head_dim));
    std::vector<float> out(q.size());
    const float* keys[] = {memory.data()};
    const float* values[] = {memory.data() + heads * head_dim};
    AttentionArgs args;
    args.heads = heads;
    args.head_dim = head_dim;
    args.q_len = q_len;
    args.kv_len = kv_len;
    args.q = q.data();
    args.q_ld = head_dim / 2;
    args.keys = keys;
    args.values = values;
    args.kv_ld = 2 * heads * head_dim;
    args.out = out.data();
    args.out_ld = heads * head_dim;
    EXPECT_THROW(multi_head_attention(context, args), RecognizerError);
  }
}

// Hypotheses of a beam search: a shared prompt (read once when declared shared), then rows of
// their own in any order of the pool, some shared by two hypotheses, one repeated.
TEST(CachedRowsAttention, MatchesNaiveAttentionOverEachHistory) {
  const int64_t heads = 3, head_dim = 16, d = heads * head_dim, row_ld = 2 * d + 5;
  const int64_t pool_rows = 40;
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> pool(static_cast<size_t>(pool_rows * row_ld));
  for (auto& v : pool) v = dist(rng);
  const std::vector<std::vector<int32_t>> histories = {{0, 1, 2, 3, 10, 14, 19},
                                                       {0, 1, 2, 3, 10, 14, 22},
                                                       {0, 1, 2, 3, 39, 12, 5},
                                                       {0, 1, 2, 3, 11, 13, 33},
                                                       {0, 1, 2, 3, 7, 7, 7}};
  const auto batch = static_cast<int64_t>(histories.size());
  const int64_t length = 7;
  const int64_t q_ld = 3 * d;
  std::vector<float> q(static_cast<size_t>(batch * q_ld));
  for (auto& v : q) v = dist(rng);
  std::vector<const int32_t*> pointers;
  for (const auto& h : histories) pointers.push_back(h.data());
  std::vector<const float*> row_table;
  for (int64_t r = 0; r < pool_rows; ++r) row_table.push_back(pool.data() + r * row_ld);
  for (const auto& [threads, shared] : {std::pair{1, 0}, {2, 0}, {1, 4}, {2, 3}}) {
    ComputeContext context(threads);
    std::vector<float> out(static_cast<size_t>(batch * d), -7.0f);
    CachedRowsArgs args;
    args.shared = shared;
    args.batch = batch;
    args.heads = heads;
    args.head_dim = head_dim;
    args.q = q.data();
    args.q_ld = q_ld;
    args.rows = row_table;
    args.value_offset = d;
    args.histories = pointers;
    args.length = length;
    args.out = out.data();
    args.out_ld = d;
    args.scale = 0.25f;
    attend_cached_rows(context, args);
    for (int64_t b = 0; b < batch; ++b) {
      const auto& history = histories[static_cast<size_t>(b)];
      for (int64_t h = 0; h < heads; ++h) {
        const auto expected = naive_attention(
            q.data() + b * q_ld + h * head_dim, length, head_dim, args.scale,
            [&](int64_t j) { return pool.data() + history[j] * row_ld + h * head_dim; },
            [&](int64_t j) { return pool.data() + history[j] * row_ld + d + h * head_dim; });
        for (int64_t e = 0; e < head_dim; ++e)
          ASSERT_NEAR(out[b * d + h * head_dim + e], expected[e], 2e-5)
              << "threads " << threads << " b" << b << " h" << h << " e" << e;
      }
    }
  }
}

// Decoder queries over a window's packed keys: head width 64 (the vector path) and others, query
// counts within one group and across several, positions that leave a partial key block.
TEST(WindowAttention, MatchesNaiveAttentionOverPackedKeys) {
  for_each_cpu_level([&] {
    struct WindowCase {
      int64_t rows, heads, head_dim, positions;
    };
    const WindowCase cases[] = {{1, 2, 64, 70}, {5, 3, 64, 130}, {6, 1, 64, 64},
                                {13, 2, 64, 1}, {7, 2, 16, 99},  {3, 1, 24, 200}};
    for (const int threads : {1, 2}) {
      ComputeContext context(threads);
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " head_dim " << c.head_dim
                                        << " positions " << c.positions << " threads " << threads);
        std::mt19937 rng(5);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        const int64_t d = c.heads * c.head_dim;
        const int64_t key_ld = d + 1;
        std::vector<float> keys(static_cast<size_t>(c.positions * key_ld));
        std::vector<float> values(static_cast<size_t>(c.heads * c.positions * c.head_dim));
        std::vector<float> q(static_cast<size_t>(c.rows * (d + 2)));
        for (auto* v : {&keys, &values, &q})
          for (auto& x : *v) x = dist(rng);
        const int64_t packed = packed_keys_size(c.positions, c.head_dim);
        const int64_t head_stride = packed + c.positions * c.head_dim;
        std::vector<float> memory(static_cast<size_t>(c.heads * head_stride));
        for (int64_t h = 0; h < c.heads; ++h) {
          pack_keys(keys.data() + h * c.head_dim, key_ld, c.positions, c.head_dim,
                    memory.data() + h * head_stride);
          std::copy_n(values.data() + h * c.positions * c.head_dim, c.positions * c.head_dim,
                      memory.data() + h * head_stride + packed);
        }
        std::vector<float> out(static_cast<size_t>(c.rows * d), -7.0f);
        WindowAttentionArgs args;
        args.rows = c.rows;
        args.heads = c.heads;
        args.head_dim = c.head_dim;
        args.positions = c.positions;
        args.q = q.data();
        args.q_ld = d + 2;
        args.keys = memory.data();
        args.values = memory.data() + packed;
        args.head_stride = head_stride;
        args.out = out.data();
        args.out_ld = d;
        args.scale = 0.2f;
        window_attention(context, args);
        for (int64_t r = 0; r < c.rows; ++r) {
          for (int64_t h = 0; h < c.heads; ++h) {
            const float* head_values = values.data() + h * c.positions * c.head_dim;
            const auto expected = naive_attention(
                q.data() + r * (d + 2) + h * c.head_dim, c.positions, c.head_dim, args.scale,
                [&](int64_t j) { return keys.data() + j * key_ld + h * c.head_dim; },
                [&](int64_t j) { return head_values + j * c.head_dim; });
            for (int64_t e = 0; e < c.head_dim; ++e)
              ASSERT_NEAR(out[r * d + h * c.head_dim + e], expected[e], 2e-5)
                  << "r" << r << " h" << h << " e" << e;
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace recognizer::kernels
