#include "kernels/window_attention.h"

#include <algorithm>

#include "kernels/context_impl.h"
#include "kernels/cpu_level.h"
#include "kernels/elementwise.h"
#include "kernels/vector_math.h"

#if defined(__x86_64__) || defined(_M_X64)
#define ZT_WINDOW_AVX512 1
#include <immintrin.h>
#endif

namespace recognizer::kernels {

namespace {

// Queries served together by one pass over a head's keys and values; with six, their
// accumulators and a block row of keys fill the 32 vector registers.
constexpr int64_t kGroup = 6;

int64_t padded_positions(int64_t positions) {
  return (positions + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
}

struct Group {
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

ZT_VECTOR_CLONES
void group_scores_portable(const Group& g, int64_t rows) {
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

ZT_VECTOR_CLONES
void group_values_portable(const Group& g, int64_t rows) {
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

#if defined(ZT_WINDOW_AVX512)

#if defined(__GNUC__) || defined(__clang__)
#define ZT_TARGET_AVX512 __attribute__((target("avx512f")))
#define ZT_UNROLL _Pragma("GCC unroll 8")
#else
#define ZT_TARGET_AVX512
#define ZT_UNROLL
#endif

// Head width 64: four vectors per key block row and per value row.
template <int M>
ZT_TARGET_AVX512 void group_scores_64(const Group& g) {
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
ZT_TARGET_AVX512 void group_values_64(const Group& g) {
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

using GroupPass = void (*)(const Group&);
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

#endif

void attend_group(const Group& g, int64_t rows) {
#if defined(ZT_WINDOW_AVX512)
  if (g.head_dim == 64 && avx512_available()) {
    kScores64[rows - 1](g);
  } else {
    group_scores_portable(g, rows);
  }
#else
  group_scores_portable(g, rows);
#endif
  const int64_t stride = padded_positions(g.positions);
  for (int64_t r = 0; r < rows; ++r) softmax_rows(g.scores + r * stride, 1, g.positions);
#if defined(ZT_WINDOW_AVX512)
  if (g.head_dim == 64 && avx512_available()) {
    kValues64[rows - 1](g);
    return;
  }
#endif
  group_values_portable(g, rows);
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
  use_context_threads(context);
  auto& impl = context.impl();
  const int threads = context.threads();
  const int64_t stride = padded_positions(a.positions);
  impl.reserve_thread_scratch(threads, static_cast<size_t>(kGroup * stride));
  const int64_t groups = (a.rows + kGroup - 1) / kGroup;
  const int64_t items = a.heads * groups;
  const int team = items > 1 ? threads : 1;
#pragma omp parallel for num_threads(team) schedule(dynamic)
  for (int64_t item = 0; item < items; ++item) {
    const int64_t h = item / groups;
    const int64_t first = (item % groups) * kGroup;
    const int64_t rows = std::min(kGroup, a.rows - first);
    Group g;
    g.q = a.q + first * a.q_ld + h * a.head_dim;
    g.q_ld = a.q_ld;
    g.keys = a.keys + h * a.head_stride;
    g.values = a.values + h * a.head_stride;
    g.positions = a.positions;
    g.head_dim = a.head_dim;
    g.scale = a.scale;
    g.scores = impl.my_scratch();
    g.out = a.out + first * a.out_ld + h * a.head_dim;
    g.out_ld = a.out_ld;
    attend_group(g, rows);
  }
}

}  // namespace recognizer::kernels
