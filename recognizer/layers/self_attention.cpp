#include "layers/self_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kernels/attention.h"
#include "recognizer/recognizer.h"

namespace recognizer::layers {

namespace {

// Rows of a new block of the cache when fewer are asked for at once.
constexpr int64_t kBlockRows = 64;

}  // namespace

SelfAttention::SelfAttention(model::SelfAttentionWeights weights, int64_t heads, float norm_epsilon)
    : norm_(std::move(weights.layer_norm), norm_epsilon),
      qkv_(std::move(weights.qkv)),
      out_(std::move(weights.out)),
      heads_(heads) {}

float attention_scale(int64_t head_dim) {
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

void SelfAttention::project(ComputeContext& context, const float* x, int64_t rows,
                            Scratch& scratch) const {
  float* normed = sized(scratch.normed, static_cast<size_t>(rows * width()));
  norm_.apply(context, x, rows, normed);
  qkv_.apply(context, normed, rows,
             sized(scratch.projected, static_cast<size_t>(rows * 3 * width())));
}

void SelfAttention::attend_sequence(ComputeContext& context, const float* qkv, int64_t rows,
                                    const float* keys, int64_t kv_ld, bool causal,
                                    float* attended) const {
  const int64_t d = width();
  const float* key_rows[1] = {keys};
  const float* value_rows[1] = {keys + d};
  kernels::AttentionArgs args;
  args.heads = heads_;
  args.head_dim = d / heads_;
  args.q_len = rows;
  args.kv_len = rows;
  args.q = qkv;
  args.q_ld = 3 * d;
  args.keys = key_rows;
  args.values = value_rows;
  args.kv_ld = kv_ld;
  args.out = attended;
  args.out_ld = d;
  args.scale = scale();
  args.causal = causal;
  kernels::multi_head_attention(context, args);
}

void SelfAttention::apply(ComputeContext& context, float* x, int64_t positions,
                          Scratch& scratch) const {
  const int64_t d = width();
  project(context, x, positions, scratch);
  const float* qkv = scratch.projected.data();
  float* attended = sized(scratch.attended, static_cast<size_t>(positions * d));
  attend_sequence(context, qkv, positions, qkv + d, 3 * d, false, attended);
  out_.apply(context, attended, positions, x, Output::add);
}

SelfAttentionCache::SelfAttentionCache(int64_t layers, int64_t width)
    : width_(width), layers_(static_cast<size_t>(layers)) {}

void SelfAttentionCache::clear() {
  for (auto& layer : layers_) layer = {};
  block_used_ = block_rows_ = 0;
  first_new_row_ = prompt_rows_ = shared_ = length_ = steps_ = 0;
  histories_.resize(1);
  histories_[0].clear();
}

void SelfAttentionCache::extend(int64_t batch, int64_t steps) {
  if (steps > 1 && (batch != 1 || length_ != 0)) {
    throw RecognizerError("internal error: several tokens fed to a started decoder");
  }
  const int64_t count = batch * steps;
  if (block_used_ + count > block_rows_) {
    block_rows_ = std::max(count, kBlockRows);
    block_used_ = 0;
    for (auto& layer : layers_)
      layer.blocks.emplace_back(static_cast<size_t>(block_rows_ * 2 * width_));
  }
  first_new_row_ = static_cast<int64_t>(layers_.front().rows.size());
  for (auto& layer : layers_) {
    float* block = layer.blocks.back().data();
    for (int64_t r = 0; r < count; ++r)
      layer.rows.push_back(block + (block_used_ + r) * 2 * width_);
  }
  block_used_ += count;

  // Every hypothesis descends from the one the prompt was fed to.
  if (length_ == 0) prompt_rows_ = steps;
  shared_ = std::min(prompt_rows_, length_);
  history_rows_.resize(static_cast<size_t>(batch));
  for (int64_t b = 0; b < batch; ++b) {
    auto& history = histories_[static_cast<size_t>(b)];
    for (int64_t i = 0; i < steps; ++i)
      history.push_back(static_cast<int32_t>(first_new_row_ + b * steps + i));
    history_rows_[static_cast<size_t>(b)] = history.data();
  }
  length_ += steps;
  steps_ = steps;
}

void SelfAttentionCache::reorder(std::span<const int32_t> parents) {
  const auto old_batch = static_cast<int32_t>(histories_.size());
  // Histories are a few hundred row numbers each: copying them is what reordering costs. The
  // vectors keep their capacity, so a step of beam search allocates nothing.
  if (next_histories_.size() < parents.size()) next_histories_.resize(parents.size());
  for (size_t i = 0; i < parents.size(); ++i) {
    const int32_t parent = parents[i];
    if (parent < 0 || parent >= old_batch) {
      throw RecognizerError("internal error: hypothesis reordered from a missing parent");
    }
    const auto& from = histories_[static_cast<size_t>(parent)];
    next_histories_[i].assign(from.begin(), from.end());
  }
  histories_.swap(next_histories_);
  histories_.resize(parents.size());
}

DecoderSelfAttention::DecoderSelfAttention(model::SelfAttentionWeights weights, int64_t heads,
                                           float norm_epsilon)
    : SelfAttention(std::move(weights), heads, norm_epsilon) {}

void DecoderSelfAttention::apply(ComputeContext& context, float* x, SelfAttentionCache& cache,
                                 size_t layer, Scratch& scratch) const {
  const int64_t d = width();
  const int64_t batch = cache.hypotheses();
  const int64_t steps = cache.steps();
  const int64_t rows = batch * steps;
  project(context, x, rows, scratch);
  const float* qkv = scratch.projected.data();
  float* attended = sized(scratch.attended, static_cast<size_t>(rows * d));
  const std::vector<float*>& cached_rows = cache.layers_[layer].rows;
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(cached_rows[static_cast<size_t>(cache.first_new_row_ + r)], qkv + r * 3 * d + d,
                sizeof(float) * static_cast<size_t>(2 * d));
  }
  if (steps == 1) {
    kernels::CachedRowsArgs args;
    args.batch = batch;
    args.heads = heads_;
    args.head_dim = d / heads_;
    args.q = qkv;
    args.q_ld = 3 * d;
    args.rows = cached_rows;
    args.value_offset = d;
    args.histories = cache.history_rows_;
    args.length = cache.length_;
    args.shared = cache.shared_;
    args.out = attended;
    args.out_ld = d;
    args.scale = scale();
    kernels::attend_cached_rows(context, args);
  } else {
    // The prompt of a fresh decoder (one hypothesis): its rows are the first ones, in order.
    const float* first_row = cached_rows[static_cast<size_t>(cache.first_new_row_)];
    attend_sequence(context, qkv, steps, first_row, 2 * d, true, attended);
  }
  out_.apply(context, attended, rows, x, Output::add);
}

}  // namespace recognizer::layers
