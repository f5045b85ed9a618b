#include "kernels/window_attention.h"

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/cpu_level.h"
#include "kernels/elementwise.h"
#include "kernels/window_attention_loops.h"

#if defined(__x86_64__) || defined(_M_X64)
#define ZT_WINDOW_AVX512 1
#include <immintrin.h>
#endif

namespace recognizer::kernels {

namespace {

// Queries served together by one pass over a head's keys and values; with six, their
// accumulators and a block row of keys fill the 32 vector registers.
constexpr int64_t kGroup = 6;

// Shared with the loops of every level: the baseline copy is the one to call from here.
using vector_base::padded_positions;

using GroupPass = void (*)(const WindowGroup&);

#if defined(ZT_WINDOW_AVX512)

#if defined(__GNUC__) || defined(__clang__)
#define ZT_TARGET_AVX512 __attribute__((target("avx512f")))
#define ZT_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define ZT_UNROLL _Pragma("GCC unroll 8")
#else
#define ZT_TARGET_AVX512
#define ZT_TARGET_AVX2
#define ZT_UNROLL
#endif

// Head width 64: four vectors per key block row and per value row.
template <int M>
ZT_TARGET_AVX512 void group_scores_64(const WindowGroup& g) {
  const int64_t stride = padded_positions(g.positions);
  const __m512 scale = _mm512_set1_ps(g.scale);
  for (int64_t block = 0; block < stride; block += kKeyBlock) {
    __m512 acc[M][4];
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      ZT_UNROLL
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
    }
    const float* keys = g.keys + block * 64;
    for (int64_t e = 0; e < 64; ++e) {
      const float* row = keys + e * kKeyBlock;
      __m512 k[4];
      ZT_UNROLL
      for (int c = 0; c < 4; ++c) {
        // The same row of the next block: a step streams far more than the caches hold.
        _mm_prefetch(reinterpret_cast<const char*>(row + 64 * kKeyBlock + 16 * c), _MM_HINT_T0);
        k[c] = _mm512_loadu_ps(row + 16 * c);
      }
      ZT_UNROLL
      for (int r = 0; r < M; ++r) {
        const __m512 qe = _mm512_set1_ps(g.q[r * g.q_ld + e]);
        ZT_UNROLL
        for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(qe, k[c], acc[r][c]);
      }
    }
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      ZT_UNROLL
      for (int c = 0; c < 4; ++c)
        _mm512_storeu_ps(g.scores + r * stride + block + 16 * c, _mm512_mul_ps(scale, acc[r][c]));
    }
  }
}

template <int M>
ZT_TARGET_AVX512 void group_values_64(const WindowGroup& g) {
  const int64_t stride = padded_positions(g.positions);
  __m512 acc[M][4];
  ZT_UNROLL
  for (int r = 0; r < M; ++r) {
    ZT_UNROLL
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
  }
  for (int64_t j = 0; j < g.positions; ++j) {
    const float* v = g.values + j * 64;
    __m512 row[4];
    ZT_UNROLL
    for (int c = 0; c < 4; ++c) {
      _mm_prefetch(reinterpret_cast<const char*>(v + 32 * 64 + 16 * c), _MM_HINT_T0);
      row[c] = _mm512_loadu_ps(v + 16 * c);
    }
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      const __m512 w = _mm512_set1_ps(g.scores[r * stride + j]);
      ZT_UNROLL
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(w, row[c], acc[r][c]);
    }
  }
  ZT_UNROLL
  for (int r = 0; r < M; ++r) {
    ZT_UNROLL
    for (int c = 0; c < 4; ++c) _mm512_storeu_ps(g.out + r * g.out_ld + 16 * c, acc[r][c]);
  }
}

constexpr GroupPass kScores64[kGroup] = {group_scores_64<1>, group_scores_64<2>,
                                         group_scores_64<3>, group_scores_64<4>,
                                         group_scores_64<5>, group_scores_64<6>};
constexpr GroupPass kValues64[kGroup] = {group_values_64<1>, group_values_64<2>,
                                         group_values_64<3>, group_values_64<4>,
                                         group_values_64<5>, group_values_64<6>};

bool avx512_available() {
  // Every processor with the VNNI byte products has AVX-512F.
  return cpu_level() >= CpuLevel::avx512_vnni;
}

// AVX2 has 16 vector registers: six queries by sixteen positions (or sixteen values) at a time,
// so a key block is taken in four strips and the values in strips of sixteen. Any head width
// that is a multiple of 16.
template <int M>
ZT_TARGET_AVX2 void group_scores_avx2(const WindowGroup& g) {
  const int64_t stride = padded_positions(g.positions);
  const int64_t hd = g.head_dim;
  const __m256 scale = _mm256_set1_ps(g.scale);
  for (int64_t block = 0; block < stride; block += kKeyBlock) {
    const float* keys = g.keys + block * hd;
    for (int64_t strip = 0; strip < kKeyBlock; strip += 16) {
      __m256 acc[M][2];
      ZT_UNROLL
      for (int r = 0; r < M; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
      for (int64_t e = 0; e < hd; ++e) {
        const float* row = keys + e * kKeyBlock + strip;
        if (strip == 0) {
          for (int c = 0; c < 4; ++c)
            _mm_prefetch(reinterpret_cast<const char*>(row + hd * kKeyBlock + 16 * c), _MM_HINT_T0);
        }
        const __m256 k0 = _mm256_loadu_ps(row);
        const __m256 k1 = _mm256_loadu_ps(row + 8);
        ZT_UNROLL
        for (int r = 0; r < M; ++r) {
          const __m256 qe = _mm256_set1_ps(g.q[r * g.q_ld + e]);
          acc[r][0] = _mm256_fmadd_ps(qe, k0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(qe, k1, acc[r][1]);
        }
      }
      ZT_UNROLL
      for (int r = 0; r < M; ++r) {
        float* out = g.scores + r * stride + block + strip;
        _mm256_storeu_ps(out, _mm256_mul_ps(scale, acc[r][0]));
        _mm256_storeu_ps(out + 8, _mm256_mul_ps(scale, acc[r][1]));
      }
    }
  }
}

template <int M>
ZT_TARGET_AVX2 void group_values_avx2(const WindowGroup& g) {
  const int64_t stride = padded_positions(g.positions);
  const int64_t hd = g.head_dim;
  for (int64_t strip = 0; strip < hd; strip += 16) {
    __m256 acc[M][2];
    ZT_UNROLL
    for (int r = 0; r < M; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (int64_t j = 0; j < g.positions; ++j) {
      const float* v = g.values + j * hd + strip;
      _mm_prefetch(reinterpret_cast<const char*>(v + 32 * hd), _MM_HINT_T0);
      const __m256 v0 = _mm256_loadu_ps(v);
      const __m256 v1 = _mm256_loadu_ps(v + 8);
      ZT_UNROLL
      for (int r = 0; r < M; ++r) {
        const __m256 w = _mm256_set1_ps(g.scores[r * stride + j]);
        acc[r][0] = _mm256_fmadd_ps(w, v0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(w, v1, acc[r][1]);
      }
    }
    ZT_UNROLL
    for (int r = 0; r < M; ++r) {
      _mm256_storeu_ps(g.out + r * g.out_ld + strip, acc[r][0]);
      _mm256_storeu_ps(g.out + r * g.out_ld + strip + 8, acc[r][1]);
    }
  }
}

constexpr GroupPass kScoresAvx2[kGroup] = {group_scores_avx2<1>, group_scores_avx2<2>,
                                           group_scores_avx2<3>, group_scores_avx2<4>,
                                           group_scores_avx2<5>, group_scores_avx2<6>};
constexpr GroupPass kValuesAvx2[kGroup] = {group_values_avx2<1>, group_values_avx2<2>,
                                           group_values_avx2<3>, group_values_avx2<4>,
                                           group_values_avx2<5>, group_values_avx2<6>};

#endif

// The vector passes for this head width on this processor, or none for the portable loops.
struct GroupPasses {
  const GroupPass* scores = nullptr;
  const GroupPass* values = nullptr;
};

GroupPasses passes_for(int64_t head_dim) {
#if defined(ZT_WINDOW_AVX512)
  if (head_dim == 64 && avx512_available()) return {kScores64, kValues64};
  if (head_dim % 16 == 0 && cpu_level() >= CpuLevel::avx2) return {kScoresAvx2, kValuesAvx2};
#else
  (void)head_dim;
#endif
  return {};
}

void attend_group(const WindowGroup& g, int64_t rows) {
  const GroupPasses passes = passes_for(g.head_dim);
  if (passes.scores != nullptr) {
    passes.scores[rows - 1](g);
  } else {
    group_scores_portable(g, rows);
  }
  const int64_t stride = padded_positions(g.positions);
  for (int64_t r = 0; r < rows; ++r) softmax_rows(g.scores + r * stride, 1, g.positions);
  if (passes.values != nullptr) {
    passes.values[rows - 1](g);
  } else {
    group_values_portable(g, rows);
  }
}

}  // namespace

int64_t packed_keys_size(int64_t positions, int64_t head_dim) {
  return padded_positions(positions) * head_dim;
}

void pack_keys(const float* keys, int64_t key_ld, int64_t positions, int64_t head_dim,
               float* packed) {
  const int64_t padded = padded_positions(positions);
  for (int64_t block = 0; block < padded; block += kKeyBlock) {
    float* out = packed + block * head_dim;
    for (int64_t e = 0; e < head_dim; ++e) {
      for (int64_t l = 0; l < kKeyBlock; ++l) {
        const int64_t p = block + l;
        out[e * kKeyBlock + l] = p < positions ? keys[p * key_ld + e] : 0.0f;
      }
    }
  }
}

void window_attention(ComputeContext& context, const WindowAttentionArgs& a) {
  if (a.rows <= 0 || a.positions <= 0) return;
  auto& impl = context.impl();
  const int threads = context.threads();
  const int64_t stride = padded_positions(a.positions);
  impl.reserve_thread_scratch(threads, static_cast<size_t>(kGroup * stride));
  const int64_t groups = (a.rows + kGroup - 1) / kGroup;
  const int64_t items = a.heads * groups;
  const int team = items > 1 ? threads : 1;
  impl.pool.run(items, 1, team, [&](int64_t first_item, int64_t last_item, int thread) {
    for (int64_t item = first_item; item < last_item; ++item) {
      const int64_t h = item / groups;
      const int64_t first = (item % groups) * kGroup;
      const int64_t rows = std::min(kGroup, a.rows - first);
      WindowGroup g;
      g.q = a.q + first * a.q_ld + h * a.head_dim;
      g.q_ld = a.q_ld;
      g.keys = a.keys + h * a.head_stride;
      g.values = a.values + h * a.head_stride;
      g.positions = a.positions;
      g.head_dim = a.head_dim;
      g.scale = a.scale;
      g.scores = impl.my_scratch(thread);
      g.out = a.out + first * a.out_ld + h * a.head_dim;
      g.out_ld = a.out_ld;
      attend_group(g, rows);
    }
  });
}

}  // namespace recognizer::kernels
