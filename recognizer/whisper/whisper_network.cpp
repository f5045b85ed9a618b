#include "whisper/whisper_network.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "recognizer/recognizer.h"

namespace recognizer::whisper {

namespace {

using layers::ComputeContext;
using layers::sized;

// Hands memory freed after a large temporary computation back to the system. The C library
// keeps freed blocks below its (adaptive) threshold for reuse, so without this the encoder's
// scratch would stay resident during the whole decoding of the window.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

class WhisperWindow : public decoding::EncodedWindow {
 public:
  std::vector<float> output;  // [audio positions × d_model]
  // Per decoder layer, the cross-attention keys and values of `output`, made by the first decoder
  // created on this window.
  mutable std::vector<layers::CrossMemory> cross;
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
  WhisperDecoder(WhisperNetwork& network, const WhisperWindow& window)
      : network_(network.loaded()),
        context_(network.context()),
        window_(window),
        d_(network_.dims().d_model),
        cache_(static_cast<int64_t>(network_.decoder_layers().size()), d_) {}

  int vocab_size() const override { return network_.dims().n_vocab; }

  void start(std::span<const int32_t> prefix, int sot_index, std::span<float> last_logits,
             std::span<float> sot_logits) override {
    if (prefix.empty()) throw RecognizerError("internal error: empty decoder prompt");
    const auto length = static_cast<int64_t>(prefix.size());
    if (!sot_logits.empty() && (sot_index < 0 || sot_index >= length)) {
      throw RecognizerError("internal error: start-of-transcript index outside the prompt");
    }
    check_logits(last_logits, 1);
    cache_.clear();
    forward(prefix, 1, length);

    const int64_t last = length - 1;
    if (sot_logits.empty()) {
      network_.output().apply_rows(context_, x_.data(), {&last, 1}, last_logits.data(), scratch_);
      return;
    }
    check_logits(sot_logits, 1);
    const int64_t rows[2] = {last, sot_index};
    float* both = sized(logits_scratch_, static_cast<size_t>(2 * vocab_size()));
    network_.output().apply_rows(context_, x_.data(), rows, both, scratch_);
    std::copy_n(both, vocab_size(), last_logits.data());
    std::copy_n(both + vocab_size(), vocab_size(), sot_logits.data());
  }

  void step(std::span<const int32_t> last_tokens, std::span<float> logits) override {
    const auto batch = static_cast<int64_t>(last_tokens.size());
    if (batch != cache_.hypotheses() || cache_.length() == 0) {
      throw RecognizerError("internal error: decoder step does not match its hypotheses");
    }
    check_logits(logits, batch);
    forward(last_tokens, batch, 1);
    network_.output().apply(context_, x_.data(), batch, logits.data(), scratch_);
  }

  void reorder(std::span<const int32_t> parents) override { cache_.reorder(parents); }

  void for_each_row(int64_t rows, kernels::BorrowedCall<int64_t> body) override {
    context_.for_each(rows, body);
  }

 private:
  void check_logits(std::span<float> logits, int64_t rows) const {
    if (static_cast<int64_t>(logits.size()) < rows * vocab_size()) {
      throw RecognizerError("internal error: logits buffer too small");
    }
  }

  void ensure_cross_memory() {
    auto& cross = window_.cross;
    if (!cross.empty()) return;
    const auto positions = static_cast<int64_t>(window_.output.size()) / d_;
    {
      layers::Scratch scratch;
      for (const auto& layer : network_.decoder_layers()) {
        cross.push_back(
            layer.cross_attention.remember(context_, window_.output.data(), positions, scratch));
      }
    }
    context_.release_scratch();
    return_free_memory();
  }

  // Runs `steps` new tokens for each of `batch` hypotheses through the decoder layers, appending
  // their keys/values to the cache. Leaves the residual stream (before the final norm) in x_.
  void forward(std::span<const int32_t> tokens, int64_t batch, int64_t steps) {
    const int64_t max_positions = network_.dims().n_text_ctx;
    if (cache_.length() + steps > max_positions) {
      throw RecognizerError("Контекст декодера длиннее " + std::to_string(max_positions) +
                            " токенов.");
    }
    ensure_cross_memory();
    const int64_t rows = batch * steps;
    float* x = sized(x_, static_cast<size_t>(rows * d_));
    network_.embedding().apply(tokens, batch, steps, cache_.length(), x);
    cache_.extend(batch, steps);
    const auto& layers = network_.decoder_layers();
    for (size_t l = 0; l < layers.size(); ++l) {
      layers[l].self_attention.apply(context_, x, cache_, l, scratch_);
      layers[l].cross_attention.apply(context_, x, rows, window_.cross[l], scratch_);
      layers[l].ffn.apply(context_, x, rows, scratch_);
    }
  }

  const LoadedNetwork& network_;
  ComputeContext& context_;
  const WhisperWindow& window_;
  const int64_t d_;

  layers::SelfAttentionCache cache_;
  layers::Scratch scratch_;
  std::vector<float> x_, logits_scratch_;
};

}  // namespace

LoadedNetwork::LoadedNetwork(model::WhisperWeights weights)
    : dims_(weights.dims),
      stem_(std::move(weights.conv1), std::move(weights.conv2),
            std::move(weights.encoder_positions)),
      encoder_norm_(std::move(weights.encoder_norm), weights.layer_norm_epsilon),
      embedding_(std::move(weights.token_embedding), std::move(weights.decoder_positions)),
      output_(layers::LayerNorm(std::move(weights.decoder_norm), weights.layer_norm_epsilon),
              weights.separate_projection
                  ? std::make_shared<const layers::Linear>(std::move(*weights.separate_projection))
                  : embedding_.table()) {
  const float epsilon = weights.layer_norm_epsilon;
  encoder_.reserve(weights.encoder_layers.size());
  for (auto& layer : weights.encoder_layers) {
    encoder_.push_back({{std::move(layer.self_attention), dims_.encoder_heads, epsilon},
                        {std::move(layer.ffn), epsilon}});
  }
  decoder_.reserve(weights.decoder_layers.size());
  for (auto& layer : weights.decoder_layers) {
    decoder_.push_back({{std::move(layer.self_attention), dims_.decoder_heads, epsilon},
                        {std::move(layer.cross_attention), dims_.decoder_heads, epsilon},
                        {std::move(layer.ffn), epsilon}});
  }
}

WhisperNetwork::WhisperNetwork(model::WhisperWeights weights, int threads)
    : WhisperNetwork(std::make_shared<const LoadedNetwork>(std::move(weights)), threads) {}

WhisperNetwork::WhisperNetwork(std::shared_ptr<const LoadedNetwork> loaded, int threads)
    : loaded_(std::move(loaded)), context_(threads) {}

WhisperNetwork::~WhisperNetwork() = default;

int WhisperNetwork::n_mels() const {
  return dims().n_mels;
}
int WhisperNetwork::vocab_size() const {
  return dims().n_vocab;
}
int WhisperNetwork::max_text_positions() const {
  return dims().n_text_ctx;
}

std::unique_ptr<decoding::EncodedWindow> WhisperNetwork::encode(std::span<const float> mel) {
  const model::WhisperDims& dims = loaded_->dims();
  const int64_t positions = dims.n_audio_ctx;
  const int64_t frames = 2 * positions;
  const int64_t mels = dims.n_mels;
  if (static_cast<int64_t>(mel.size()) != mels * frames) {
    throw RecognizerError("Окно признаков должно содержать " + std::to_string(mels) + "×" +
                          std::to_string(frames) + " значений, а не " + std::to_string(mel.size()) +
                          ".");
  }
  auto window = std::make_unique<WhisperWindow>();
  {
    // Decoding a window takes far longer than allocating these again for the next one, and
    // meanwhile they would only add to the resident memory.
    layers::Scratch scratch;
    std::vector<float> x(static_cast<size_t>(positions * dims.d_model));
    loaded_->stem().apply(context_, mel.data(), x.data(), scratch);
    for (const auto& layer : loaded_->encoder_layers()) {
      if (layer_check_) layer_check_();
      layer.self_attention.apply(context_, x.data(), positions, scratch);
      layer.ffn.apply(context_, x.data(), positions, scratch);
    }
    window->output.resize(x.size());
    loaded_->encoder_norm().apply(context_, x.data(), positions, window->output.data());
  }
  context_.release_scratch();
  return_free_memory();
  return window;
}

std::unique_ptr<decoding::StepModel> WhisperNetwork::decoder(
    const decoding::EncodedWindow& window) {
  return std::make_unique<WhisperDecoder>(*this, as_window(window));
}

std::unique_ptr<decoding::EncodedWindow> WhisperNetwork::window_from_encoder_output(
    std::vector<float> encoder_output) const {
  const auto expected = static_cast<size_t>(dims().n_audio_ctx) * dims().d_model;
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
