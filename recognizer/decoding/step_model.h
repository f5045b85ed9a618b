#pragma once
// The seam between decoding and the network. Decoding (beam search, sampling, language detection)
// only ever talks to these interfaces, so it can be driven by the real Whisper network or by small
// fakes in tests.
//
// Buffers: every call writes its logits into memory the caller owns and sizes, so a decoding loop
// allocates nothing per step.

#include <cstdint>
#include <memory>
#include <span>

#include "kernels/borrowed_call.h"

namespace recognizer::decoding {

// Incremental decoder bound to one window's encoder output. Holds `batch` hypotheses, each with its
// own self-attention cache; all hypotheses share the window's cross-attention keys and values.
class StepModel {
 public:
  virtual ~StepModel() = default;

  virtual int vocab_size() const = 0;

  // Resets the state to a single hypothesis and runs `prefix` (context prompt + start-of-transcript
  // sequence) from position 0 as one causal sequence. Writes the logits predicting the token after
  // the last prefix token into `last_logits` (vocab_size() floats).
  // When `sot_logits` is not empty, also writes there the raw logits predicting the token after
  // prefix[sot_index] (vocab_size() floats): the no-speech probability is read from them.
  // An implementation may run prefix[0 .. n-2] as one sequence and the last token as a first
  // incremental step (that is what CTranslate2 does); the result must be the same logits.
  virtual void start(std::span<const int32_t> prefix, int sot_index, std::span<float> last_logits,
                     std::span<float> sot_logits) = 0;

  // Appends last_tokens[i] to hypothesis i (last_tokens.size() == current batch) and writes the
  // next logits, row-major [batch × vocab_size()], into `logits`.
  virtual void step(std::span<const int32_t> last_tokens, std::span<float> logits) = 0;

  // Rebuilds the batch: new hypothesis i continues from current hypothesis parents[i]. The batch
  // size becomes parents.size() (it may grow, e.g. 1 → 5 after the first step, or shrink).
  virtual void reorder(std::span<const int32_t> parents) = 0;

  // Calls body(row) for every row in [0, rows), perhaps several at once on the model's threads:
  // the search's own work on each hypothesis' logits of a step goes through here, so that it is
  // shared out like the step itself. The rows must not depend on one another.
  // Without threads to lend, the rows run one after another.
  virtual void for_each_row(int64_t rows, kernels::BorrowedCall<int64_t> body) {
    for (int64_t row = 0; row < rows; ++row) body(row);
  }
};

// One encoded 30 s window; opaque to decoding. Implementations keep whatever they want to reuse
// across the decoders of the same window (e.g. cross-attention keys/values).
class EncodedWindow {
 public:
  virtual ~EncodedWindow() = default;
};

// The network as a whole: encoder plus a factory of decoders.
class SpeechNetwork {
 public:
  virtual ~SpeechNetwork() = default;

  virtual int n_mels() const = 0;              // 80 for Whisper small
  virtual int vocab_size() const = 0;          // 51865
  virtual int max_text_positions() const = 0;  // 448

  // `mel` is one window of log-mel features, row-major [n_mels() × 3000].
  virtual std::unique_ptr<EncodedWindow> encode(std::span<const float> mel) = 0;

  // A fresh decoder over `window`, which must outlive it. Language detection is a decoder started
  // on the single start-of-transcript token.
  virtual std::unique_ptr<StepModel> decoder(const EncodedWindow& window) = 0;
};

}  // namespace recognizer::decoding
