#include "whisper/whisper_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kernels/attention.h"
#include "kernels/conv1d.h"
#include "kernels/dense.h"
#include "kernels/elementwise.h"
#include "kernels/window_attention.h"
#include "recognizer/recognizer.h"

namespace recognizer::whisper {

namespace {

using kernels::Activation;
using kernels::ComputeContext;
using kernels::DenseOptions;
using kernels::Output;
using model::DenseWeights;
using model::LayerNormWeights;

constexpr float kLayerNormEpsilon = 1e-5f;
void apply_dense(ComputeContext& context, const DenseWeights& w, const float* x, int64_t rows,
                 float* y, Activation activation = Activation::none,
                 Output output = Output::overwrite) {
  DenseOptions options;
  options.bias = w.bias.empty() ? nullptr : w.bias.data();
  options.activation = activation;
  options.output = output;
  if (w.quantized()) {
    kernels::dense(
        context, x, rows,
        kernels::Int8Weights{w.qweight.data(), w.scale.data(), w.out_features, w.in_features}, y,
        options);
  } else {
    kernels::dense(context, x, rows,
                   kernels::Float32Weights{w.weight.data(), w.out_features, w.in_features}, y,
                   options);
  }
}

void apply_norm(ComputeContext& context, const LayerNormWeights& w, const float* x, int64_t rows,
                int64_t d, float* y) {
  kernels::layer_norm(context, x, rows, d, w.gamma.data(), w.beta.data(), kLayerNormEpsilon, y);
}

void apply_conv(ComputeContext& context, const model::Conv1dWeights& w, const float* src,
                kernels::Layout layout, int64_t length, int64_t stride, float* dst) {
  kernels::Conv1dArgs args;
  args.src = src;
  args.src_layout = layout;
  args.in_channels = w.in_channels;
  args.in_length = length;
  args.weight = w.weight.data();
  args.bias = w.bias.data();
  args.out_channels = w.out_channels;
  args.kernel = w.kernel_size;
  args.stride = stride;
  args.padding = w.kernel_size / 2;
  args.dst = dst;
  kernels::conv1d(context, args);
  kernels::gelu(dst, kernels::conv1d_out_length(args) * w.out_channels);
}

template <typename T>
T* sized(std::vector<T>& buffer, size_t count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

// Hands memory freed after a large temporary computation back to the system. The C library
// keeps freed blocks below its (adaptive) threshold for reuse, so without this the encoder's
// scratch would stay resident during the whole decoding of the window.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

float attention_scale(int64_t head_dim) {
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

class WhisperWindow : public decoding::EncodedWindow {
 public:
  std::vector<float> output;  // [audio positions × d_model]
  // Per decoder layer, the cross-attention keys and values of `output`: every step reads all of
  // them, so each head's keys (packed for kernels::window_attention) are contiguous, then its
  // values [positions × head_dim], head after head, and the reads stream instead of striding
  // across pages. Filled by the first decoder created on this window.
  mutable std::vector<model::LargeBuffer<float>> cross_kv;
};

const WhisperWindow& as_window(const decoding::EncodedWindow& window) {
  const auto* whisper_window = dynamic_cast<const WhisperWindow*>(&window);
  if (whisper_window == nullptr) {
    throw RecognizerError("internal error: the window was not encoded by this network");
  }
  return *whisper_window;
}

class WhisperDecoder : public decoding::StepModel {
 public:
  WhisperDecoder(const model::WhisperWeights& weights, ComputeContext& context,
                 const WhisperWindow& window)
      : weights_(weights), context_(context), window_(window), d_(weights.dims.d_model) {}

  int vocab_size() const override { return weights_.dims.n_vocab; }

  void start(std::span<const int32_t> prefix, int sot_index, std::span<float> last_logits,
             std::span<float> sot_logits) override {
    if (prefix.empty()) throw RecognizerError("internal error: empty decoder prompt");
    const auto length = static_cast<int64_t>(prefix.size());
    if (!sot_logits.empty() && (sot_index < 0 || sot_index >= length)) {
      throw RecognizerError("internal error: start-of-transcript index outside the prompt");
    }
    check_logits(last_logits, 1);
    length_ = 0;
    for (auto& layer : cache_) layer = {};
    block_used_ = block_rows_ = 0;
    prompt_rows_ = length;
    history_.resize(1);
    history_[0].clear();
    forward(prefix, 1, length);

    const int64_t last = length - 1;
    if (sot_logits.empty()) {
      project_rows({&last, 1}, last_logits.data());
      return;
    }
    check_logits(sot_logits, 1);
    const int64_t rows[2] = {last, sot_index};
    float* both = sized(logits_scratch_, static_cast<size_t>(2 * vocab_size()));
    project_rows(rows, both);
    std::copy_n(both, vocab_size(), last_logits.data());
    std::copy_n(both + vocab_size(), vocab_size(), sot_logits.data());
  }

  void step(std::span<const int32_t> last_tokens, std::span<float> logits) override {
    const auto batch = static_cast<int64_t>(last_tokens.size());
    if (batch != static_cast<int64_t>(history_.size()) || length_ == 0) {
      throw RecognizerError("internal error: decoder step does not match its hypotheses");
    }
    check_logits(logits, batch);
    forward(last_tokens, batch, 1);
    float* h = sized(norm_, static_cast<size_t>(batch * d_));
    apply_norm(context_, weights_.decoder_norm, x_.data(), batch, d_, h);
    apply_dense(context_, weights_.output_projection(), h, batch, logits.data());
  }

  void reorder(std::span<const int32_t> parents) override {
    const auto old_batch = static_cast<int32_t>(history_.size());
    // Histories are a few hundred row numbers each: copying them is what reordering costs. The
    // vectors keep their capacity, so a step of beam search allocates nothing.
    if (next_history_.size() < parents.size()) next_history_.resize(parents.size());
    for (size_t i = 0; i < parents.size(); ++i) {
      const int32_t parent = parents[i];
      if (parent < 0 || parent >= old_batch) {
        throw RecognizerError("internal error: hypothesis reordered from a missing parent");
      }
      const auto& from = history_[static_cast<size_t>(parent)];
      next_history_[i].assign(from.begin(), from.end());
    }
    history_.swap(next_history_);
    history_.resize(parents.size());
  }

 private:
  void check_logits(std::span<float> logits, int64_t rows) const {
    if (static_cast<int64_t>(logits.size()) < rows * vocab_size()) {
      throw RecognizerError("internal error: logits buffer too small");
    }
  }

  // Self-attention cache: per decoder layer, rows of (key | value) of every position any
  // hypothesis has computed since start(); a hypothesis' history lists its rows in order. Rows
  // left behind by dropped hypotheses stay until the next start(): beam search adds one row per
  // hypothesis and step, so a window's rows stay within prompt + hypotheses × steps. Rows live in
  // blocks that are never moved, so growing the cache neither copies it nor holds two copies; a
  // prompt's rows share one block, in order.
  struct LayerCache {
    std::vector<std::vector<float>> blocks;
    std::vector<float*> rows;  // by row number
  };

  // Appends `count` rows to every layer's cache; returns the first new row number.
  int64_t add_rows(int64_t count) {
    constexpr int64_t kBlockRows = 64;
    cache_.resize(weights_.decoder_layers.size());
    if (block_used_ + count > block_rows_) {
      block_rows_ = std::max(count, kBlockRows);
      block_used_ = 0;
      for (auto& layer : cache_)
        layer.blocks.emplace_back(static_cast<size_t>(block_rows_ * 2 * d_));
    }
    const auto first = static_cast<int64_t>(cache_.front().rows.size());
    for (auto& layer : cache_) {
      float* block = layer.blocks.back().data();
      for (int64_t r = 0; r < count; ++r) layer.rows.push_back(block + (block_used_ + r) * 2 * d_);
    }
    block_used_ += count;
    return first;
  }

  // Where a head's packed keys and its values sit in a layer's cross-attention memory.
  struct CrossLayout {
    int64_t values_offset;  // from the head's keys
    int64_t head_stride;
  };

  CrossLayout cross_layout() const {
    const int64_t positions = weights_.dims.n_audio_ctx;
    const int64_t head_dim = d_ / weights_.dims.decoder_heads;
    const int64_t packed = kernels::packed_keys_size(positions, head_dim);
    return {packed, packed + positions * head_dim};
  }

  void ensure_cross_kv() {
    auto& cross = window_.cross_kv;
    if (!cross.empty()) return;
    const int64_t positions = weights_.dims.n_audio_ctx;
    const int64_t head_dim = d_ / weights_.dims.decoder_heads;
    const int64_t heads = weights_.dims.decoder_heads;
    const CrossLayout layout = cross_layout();
    // key | value per row, as the fused projection writes them
    std::vector<float> rows(static_cast<size_t>(positions * 2 * d_));
    cross.resize(weights_.decoder_layers.size());
    for (size_t l = 0; l < cross.size(); ++l) {
      apply_dense(context_, weights_.decoder_layers[l].cross_attention.kv, window_.output.data(),
                  positions, rows.data());
      cross[l].resize(static_cast<size_t>(heads * layout.head_stride));
      for (int64_t head = 0; head < heads; ++head) {
        float* keys = cross[l].data() + head * layout.head_stride;
        kernels::pack_keys(rows.data() + head * head_dim, 2 * d_, positions, head_dim, keys);
        float* values = keys + layout.values_offset;
        for (int64_t p = 0; p < positions; ++p) {
          std::copy_n(rows.data() + p * 2 * d_ + d_ + head * head_dim, head_dim,
                      values + p * head_dim);
        }
      }
    }
    context_.release_scratch();
    return_free_memory();
  }

  void embed(std::span<const int32_t> tokens, int64_t batch, int64_t steps, float* x) const {
    const auto& emb = weights_.token_embedding;
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t i = 0; i < steps; ++i) {
        const int32_t token = tokens[static_cast<size_t>(b * steps + i)];
        if (token < 0 || token >= weights_.dims.n_vocab) {
          throw RecognizerError("Токен " + std::to_string(token) + " вне словаря модели.");
        }
        float* row = x + (b * steps + i) * d_;
        const float* position = weights_.decoder_positions.data() + (length_ + i) * d_;
        if (emb.quantized()) {
          const int8_t* q = emb.qweight.data() + token * d_;
          const float inverse = 1.0f / emb.scale[static_cast<size_t>(token)];
          for (int64_t j = 0; j < d_; ++j)
            row[j] = static_cast<float>(q[j]) * inverse + position[j];
        } else {
          const float* w = emb.weight.data() + token * d_;
          for (int64_t j = 0; j < d_; ++j) row[j] = w[j] + position[j];
        }
      }
    }
  }

  // Runs `steps` new tokens for each of `batch` hypotheses through the decoder layers, appending
  // their keys/values to the caches. Leaves the residual stream (before the final norm) in x_.
  void forward(std::span<const int32_t> tokens, int64_t batch, int64_t steps) {
    const auto& dims = weights_.dims;
    if (length_ + steps > dims.n_text_ctx) {
      throw RecognizerError("Контекст декодера длиннее " + std::to_string(dims.n_text_ctx) +
                            " токенов.");
    }
    if (steps > 1 && (batch != 1 || length_ != 0)) {
      throw RecognizerError("internal error: several tokens fed to a started decoder");
    }
    ensure_cross_kv();
    const int64_t rows = batch * steps;
    const int64_t first_row = add_rows(rows);
    const int64_t d = d_;
    const int64_t heads = dims.decoder_heads;
    const int64_t head_dim = d / heads;
    float* x = sized(x_, static_cast<size_t>(rows * d));
    float* h = sized(norm_, static_cast<size_t>(rows * d));
    float* qkv = sized(qkv_, static_cast<size_t>(rows * 3 * d));
    float* attn = sized(attn_, static_cast<size_t>(rows * d));
    float* ffn = sized(ffn_, static_cast<size_t>(rows * dims.ffn_dim));
    embed(tokens, batch, steps, x);

    history_ptrs_.resize(static_cast<size_t>(batch));
    for (int64_t b = 0; b < batch; ++b) {
      auto& history = history_[static_cast<size_t>(b)];
      for (int64_t i = 0; i < steps; ++i)
        history.push_back(static_cast<int32_t>(first_row + b * steps + i));
      history_ptrs_[static_cast<size_t>(b)] = history.data();
    }

    for (size_t l = 0; l < weights_.decoder_layers.size(); ++l) {
      const auto& layer = weights_.decoder_layers[l];

      apply_norm(context_, layer.self_attention.layer_norm, x, rows, d, h);
      apply_dense(context_, layer.self_attention.qkv, h, rows, qkv);
      const std::vector<float*>& cached_rows = cache_[l].rows;
      for (int64_t r = 0; r < rows; ++r) {
        std::memcpy(cached_rows[static_cast<size_t>(first_row + r)], qkv + r * 3 * d + d,
                    sizeof(float) * static_cast<size_t>(2 * d));
      }
      kernels::AttentionArgs self;
      self.batch = batch;
      self.heads = heads;
      self.head_dim = head_dim;
      self.q_len = steps;
      self.q = qkv;
      self.q_ld = 3 * d;
      self.q_batch_stride = steps * 3 * d;
      self.out = attn;
      self.out_ld = d;
      self.out_batch_stride = steps * d;
      self.scale = attention_scale(head_dim);
      if (steps == 1) {
        kernels::CachedRowsArgs cached;
        cached.batch = batch;
        cached.heads = heads;
        cached.head_dim = head_dim;
        cached.q = qkv;
        cached.q_ld = 3 * d;
        cached.rows = cached_rows;
        cached.value_offset = d;
        cached.histories = history_ptrs_;
        cached.length = length_ + 1;
        // Every hypothesis descends from the one start() fed the prompt to.
        cached.shared = std::min(prompt_rows_, length_);
        cached.out = attn;
        cached.out_ld = d;
        cached.scale = self.scale;
        kernels::attend_cached_rows(context_, cached);
      } else {
        // The prompt of a fresh decoder: its rows are the first ones, in order.
        const float* keys[1] = {cached_rows[static_cast<size_t>(first_row)]};
        const float* values[1] = {cached_rows[static_cast<size_t>(first_row)] + d};
        self.kv_len = steps;
        self.keys = keys;
        self.values = values;
        self.kv_ld = 2 * d;
        self.causal = true;
        kernels::multi_head_attention(context_, self);
      }
      apply_dense(context_, layer.self_attention.out, attn, rows, x, Activation::none,
                  Output::accumulate);

      apply_norm(context_, layer.cross_attention.layer_norm, x, rows, d, h);
      apply_dense(context_, layer.cross_attention.query, h, rows, qkv);
      kernels::WindowAttentionArgs cross;
      cross.rows = rows;
      cross.heads = heads;
      cross.head_dim = head_dim;
      cross.positions = dims.n_audio_ctx;
      cross.q = qkv;
      cross.q_ld = d;
      cross.keys = window_.cross_kv[l].data();
      const CrossLayout layout = cross_layout();
      cross.head_stride = layout.head_stride;
      cross.values = cross.keys + layout.values_offset;
      cross.out = attn;
      cross.out_ld = d;
      cross.scale = self.scale;
      kernels::window_attention(context_, cross);
      apply_dense(context_, layer.cross_attention.out, attn, rows, x, Activation::none,
                  Output::accumulate);

      apply_norm(context_, layer.ffn.layer_norm, x, rows, d, h);
      apply_dense(context_, layer.ffn.fc1, h, rows, ffn, Activation::gelu);
      apply_dense(context_, layer.ffn.fc2, ffn, rows, x, Activation::none, Output::accumulate);
    }
    length_ += steps;
  }

  // Final norm and output projection of selected rows of x_ into out [rows.size() × vocab].
  void project_rows(std::span<const int64_t> rows, float* out) {
    float* h = sized(norm_, static_cast<size_t>(static_cast<int64_t>(rows.size()) * d_));
    for (size_t r = 0; r < rows.size(); ++r) {
      apply_norm(context_, weights_.decoder_norm, x_.data() + rows[r] * d_, 1, d_,
                 h + static_cast<int64_t>(r) * d_);
    }
    apply_dense(context_, weights_.output_projection(), h, static_cast<int64_t>(rows.size()), out);
  }

  const model::WhisperWeights& weights_;
  ComputeContext& context_;
  const WhisperWindow& window_;
  const int64_t d_;

  std::vector<LayerCache> cache_;
  int64_t block_rows_ = 0;  // rows of the newest blocks
  int64_t block_used_ = 0;  // of which in use
  int64_t prompt_rows_ = 0;
  std::vector<std::vector<int32_t>> history_, next_history_;
  std::vector<const int32_t*> history_ptrs_;
  int64_t length_ = 0;

  std::vector<float> x_, norm_, qkv_, attn_, ffn_, logits_scratch_;
};

}  // namespace

struct WhisperNetwork::Workspace {
  std::vector<float> conv1, x, h, qkv, attn, ffn;
};

WhisperNetwork::WhisperNetwork(const model::WhisperWeights& weights, int threads)
    : weights_(weights), context_(threads), workspace_(std::make_unique<Workspace>()) {}

WhisperNetwork::~WhisperNetwork() = default;

int WhisperNetwork::n_mels() const {
  return weights_.dims.n_mels;
}
int WhisperNetwork::vocab_size() const {
  return weights_.dims.n_vocab;
}
int WhisperNetwork::max_text_positions() const {
  return weights_.dims.n_text_ctx;
}

std::unique_ptr<decoding::EncodedWindow> WhisperNetwork::encode(std::span<const float> mel) {
  const auto& dims = weights_.dims;
  const int64_t positions = dims.n_audio_ctx;
  const int64_t frames = 2 * positions;
  const int64_t mels = dims.n_mels;
  const int64_t d = dims.d_model;
  if (static_cast<int64_t>(mel.size()) != mels * frames) {
    throw RecognizerError("Окно признаков должно содержать " + std::to_string(mels) + "×" +
                          std::to_string(frames) + " значений, а не " + std::to_string(mel.size()) +
                          ".");
  }
  auto& ws = *workspace_;

  // The stem: two convolutions (kernel 3, padding 1; strides 1 and 2), each followed by GELU,
  // time-major from then on.
  float* conv1 = sized(ws.conv1, static_cast<size_t>(frames * d));
  apply_conv(context_, weights_.conv1, mel.data(), kernels::Layout::channels_first, frames, 1,
             conv1);
  float* x = sized(ws.x, static_cast<size_t>(positions * d));
  apply_conv(context_, weights_.conv2, conv1, kernels::Layout::time_first, frames, 2, x);
  const float* table = weights_.encoder_positions.data();
  for (int64_t i = 0; i < positions * d; ++i) x[i] += table[i];

  const int64_t heads = dims.encoder_heads;
  const int64_t head_dim = d / heads;
  float* h = sized(ws.h, static_cast<size_t>(positions * d));
  float* qkv = sized(ws.qkv, static_cast<size_t>(positions * 3 * d));
  float* attn = sized(ws.attn, static_cast<size_t>(positions * d));
  float* ffn = sized(ws.ffn, static_cast<size_t>(positions * dims.ffn_dim));
  for (const auto& layer : weights_.encoder_layers) {
    if (layer_check_) layer_check_();
    apply_norm(context_, layer.self_attention.layer_norm, x, positions, d, h);
    apply_dense(context_, layer.self_attention.qkv, h, positions, qkv);
    const float* keys[1] = {qkv + d};
    const float* values[1] = {qkv + 2 * d};
    kernels::AttentionArgs args;
    args.heads = heads;
    args.head_dim = head_dim;
    args.q_len = positions;
    args.kv_len = positions;
    args.q = qkv;
    args.q_ld = 3 * d;
    args.keys = keys;
    args.values = values;
    args.kv_ld = 3 * d;
    args.out = attn;
    args.out_ld = d;
    args.scale = attention_scale(head_dim);
    kernels::multi_head_attention(context_, args);
    apply_dense(context_, layer.self_attention.out, attn, positions, x, Activation::none,
                Output::accumulate);

    apply_norm(context_, layer.ffn.layer_norm, x, positions, d, h);
    apply_dense(context_, layer.ffn.fc1, h, positions, ffn, Activation::gelu);
    apply_dense(context_, layer.ffn.fc2, ffn, positions, x, Activation::none, Output::accumulate);
  }

  auto window = std::make_unique<WhisperWindow>();
  window->output.resize(static_cast<size_t>(positions * d));
  apply_norm(context_, weights_.encoder_norm, x, positions, d, window->output.data());
  // Decoding a window takes far longer than allocating these again for the next one, and
  // meanwhile they would only add to the resident memory.
  ws = Workspace{};
  context_.release_scratch();
  return_free_memory();
  return window;
}

std::unique_ptr<decoding::StepModel> WhisperNetwork::decoder(
    const decoding::EncodedWindow& window) {
  return std::make_unique<WhisperDecoder>(weights_, context_, as_window(window));
}

std::unique_ptr<decoding::EncodedWindow> WhisperNetwork::window_from_encoder_output(
    std::vector<float> encoder_output) const {
  const auto expected = static_cast<size_t>(weights_.dims.n_audio_ctx) * weights_.dims.d_model;
  if (encoder_output.size() != expected) {
    throw RecognizerError("Выход кодера должен содержать " + std::to_string(expected) +
                          " значений, а не " + std::to_string(encoder_output.size()) + ".");
  }
  auto window = std::make_unique<WhisperWindow>();
  window->output = std::move(encoder_output);
  return window;
}

std::span<const float> WhisperNetwork::encoder_output(const decoding::EncodedWindow& window) {
  return as_window(window).output;
}

}  // namespace recognizer::whisper
