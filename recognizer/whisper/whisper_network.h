#pragma once
// The Whisper network on the CPU, composed of its layers: the encoder of one 30 s window and
// incremental decoders that keep a self-attention key/value cache per hypothesis and share the
// window's cross-attention keys/values between all hypotheses. Implements the decoding seam
// (decoding/step_model.h).
//
// The weights (LoadedNetwork) are read-only once loaded and shared; everything a run changes (the
// kernels' primitives and scratch, the layer check, the decoders' caches) belongs to one
// WhisperNetwork, which one thread uses at a time. Several WhisperNetworks over one LoadedNetwork
// run at once on different threads.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "decoding/step_model.h"
#include "layers/conv_stem.h"
#include "layers/cross_attention.h"
#include "layers/embedding.h"
#include "layers/feed_forward.h"
#include "layers/layer_norm.h"
#include "layers/self_attention.h"
#include "layers/workspace.h"
#include "model/whisper_weights.h"

namespace recognizer::whisper {

struct EncoderLayer {
  layers::SelfAttention self_attention;
  layers::FeedForward ffn;
};

struct DecoderLayer {
  layers::DecoderSelfAttention self_attention;  // causal
  layers::CrossAttention cross_attention;
  layers::FeedForward ffn;
};

// The layers with their weights, as loaded; nothing here changes after construction.
class LoadedNetwork {
 public:
  // The layers take the weights over, each its own part.
  explicit LoadedNetwork(model::WhisperWeights weights);

  const model::WhisperDims& dims() const { return dims_; }
  const layers::ConvStem& stem() const { return stem_; }
  const std::vector<EncoderLayer>& encoder_layers() const { return encoder_; }
  const layers::LayerNorm& encoder_norm() const { return encoder_norm_; }
  const layers::TokenEmbedding& embedding() const { return embedding_; }
  const std::vector<DecoderLayer>& decoder_layers() const { return decoder_; }
  const layers::VocabularyProjection& output() const { return output_; }

 private:
  model::WhisperDims dims_;
  layers::ConvStem stem_;
  std::vector<EncoderLayer> encoder_;
  layers::LayerNorm encoder_norm_;
  layers::TokenEmbedding embedding_;
  std::vector<DecoderLayer> decoder_;
  layers::VocabularyProjection output_;
};

class WhisperNetwork : public decoding::SpeechNetwork {
 public:
  // `threads` is the number of CPU threads the kernels use.
  WhisperNetwork(model::WhisperWeights weights, int threads);
  // One more user of weights already loaded, which it keeps alive.
  WhisperNetwork(std::shared_ptr<const LoadedNetwork> loaded, int threads);
  ~WhisperNetwork() override;

  int n_mels() const override;
  int vocab_size() const override;
  int max_text_positions() const override;

  // mel: [n_mels × 3000] row-major. Throws RecognizerError on a wrong size.
  std::unique_ptr<decoding::EncodedWindow> encode(std::span<const float> mel) override;
  // The decoder uses this network's compute context: it must not outlive the network.
  std::unique_ptr<decoding::StepModel> decoder(const decoding::EncodedWindow& window) override;

  // The encoder output of a window, [n_audio_ctx × d_model] row-major.
  static std::span<const float> encoder_output(const decoding::EncodedWindow& window);
  // A window from an encoder output computed elsewhere (same layout); throws on a wrong size.
  std::unique_ptr<decoding::EncodedWindow> window_from_encoder_output(
      std::vector<float> encoder_output) const;

  const LoadedNetwork& loaded() const { return *loaded_; }
  const model::WhisperDims& dims() const { return loaded_->dims(); }
  layers::ComputeContext& context() { return context_; }

  // Called before each encoder layer; it may throw to stop the pass (a whole pass can take
  // seconds, a layer a fraction of one). Empty: no check.
  void set_layer_check(std::function<void()> check) { layer_check_ = std::move(check); }

 private:
  std::shared_ptr<const LoadedNetwork> loaded_;
  layers::ComputeContext context_;
  std::function<void()> layer_check_;
};

}  // namespace recognizer::whisper
