#pragma once
// The Whisper network on the CPU: the encoder of one 30 s window and incremental decoders that
// keep a self-attention key/value cache per hypothesis and share the window's cross-attention
// keys/values between all hypotheses. Implements the decoding seam (decoding/step_model.h).

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "decoding/step_model.h"
#include "kernels/compute_context.h"
#include "model/whisper_weights.h"

namespace recognizer::whisper {

class WhisperNetwork : public decoding::SpeechNetwork {
 public:
  // `weights` must outlive the network. `threads` is the number of CPU threads its kernels use.
  WhisperNetwork(const model::WhisperWeights& weights, int threads);
  ~WhisperNetwork() override;

  int n_mels() const override;
  int vocab_size() const override;
  int max_text_positions() const override;

  // mel: [n_mels × 3000] row-major. Throws RecognizerError on a wrong size.
  std::unique_ptr<decoding::EncodedWindow> encode(std::span<const float> mel) override;
  std::unique_ptr<decoding::StepModel> decoder(const decoding::EncodedWindow& window) override;

  // The encoder output of a window, [n_audio_ctx × d_model] row-major.
  static std::span<const float> encoder_output(const decoding::EncodedWindow& window);
  // A window from an encoder output computed elsewhere (same layout); throws on a wrong size.
  std::unique_ptr<decoding::EncodedWindow> window_from_encoder_output(
      std::vector<float> encoder_output) const;

  const model::WhisperWeights& weights() const { return weights_; }
  kernels::ComputeContext& context() { return context_; }

  // Called before each encoder layer; it may throw to stop the pass (a whole pass can take
  // seconds, a layer a fraction of one). Empty: no check.
  void set_layer_check(std::function<void()> check) { layer_check_ = std::move(check); }

 private:
  struct Workspace;
  const model::WhisperWeights& weights_;
  kernels::ComputeContext context_;
  std::unique_ptr<Workspace> workspace_;
  std::function<void()> layer_check_;
};

}  // namespace recognizer::whisper
