#include "pipeline/abort_checks.h"

#include <utility>

namespace recognizer::pipeline {
namespace {

class AbortingSource : public AudioSource {
 public:
  AbortingSource(std::unique_ptr<AudioSource> source, AbortHook abort_requested)
      : source_(std::move(source)), abort_requested_(std::move(abort_requested)) {}

  std::unique_ptr<Reader> open() const override {
    throw_if_aborted(abort_requested_);
    return std::make_unique<AbortingReader>(source_->open(), abort_requested_);
  }
  std::string name() const override { return source_->name(); }

 private:
  class AbortingReader : public Reader {
   public:
    AbortingReader(std::unique_ptr<Reader> reader, const AbortHook& abort_requested)
        : reader_(std::move(reader)), abort_requested_(abort_requested) {}

    std::size_t read(std::span<float> out) override {
      throw_if_aborted(abort_requested_);
      return reader_->read(out);
    }
    int64_t skipped_damaged() const override { return reader_->skipped_damaged(); }

   private:
    std::unique_ptr<Reader> reader_;
    // The source's, which outlives every reader it opens.
    const AbortHook& abort_requested_;
  };

  std::unique_ptr<AudioSource> source_;
  AbortHook abort_requested_;
};

class AbortingStepModel : public decoding::StepModel {
 public:
  AbortingStepModel(std::unique_ptr<decoding::StepModel> model, const AbortHook& abort_requested)
      : model_(std::move(model)), abort_requested_(abort_requested) {}

  int vocab_size() const override { return model_->vocab_size(); }

  void start(std::span<const int32_t> prefix, int sot_index, std::span<float> last_logits,
             std::span<float> sot_logits) override {
    throw_if_aborted(abort_requested_);
    model_->start(prefix, sot_index, last_logits, sot_logits);
  }

  void step(std::span<const int32_t> last_tokens, std::span<float> logits) override {
    throw_if_aborted(abort_requested_);
    model_->step(last_tokens, logits);
  }

  void reorder(std::span<const int32_t> parents) override {
    throw_if_aborted(abort_requested_);
    model_->reorder(parents);
  }

 private:
  std::unique_ptr<decoding::StepModel> model_;
  // The network's, which outlives every decoder it makes.
  const AbortHook& abort_requested_;
};

class AbortingNetwork : public decoding::SpeechNetwork {
 public:
  AbortingNetwork(std::unique_ptr<decoding::SpeechNetwork> network, AbortHook abort_requested)
      : network_(std::move(network)), abort_requested_(std::move(abort_requested)) {}

  int n_mels() const override { return network_->n_mels(); }
  int vocab_size() const override { return network_->vocab_size(); }
  int max_text_positions() const override { return network_->max_text_positions(); }

  std::unique_ptr<decoding::EncodedWindow> encode(std::span<const float> mel) override {
    throw_if_aborted(abort_requested_);
    return network_->encode(mel);
  }

  std::unique_ptr<decoding::StepModel> decoder(const decoding::EncodedWindow& window) override {
    return std::make_unique<AbortingStepModel>(network_->decoder(window), abort_requested_);
  }

 private:
  std::unique_ptr<decoding::SpeechNetwork> network_;
  AbortHook abort_requested_;
};

}  // namespace

void throw_if_aborted(const AbortHook& abort_requested) {
  if (abort_requested && abort_requested()) throw RecognizerAborted();
}

std::unique_ptr<AudioSource> aborting_source(std::unique_ptr<AudioSource> source,
                                             AbortHook abort_requested) {
  return std::make_unique<AbortingSource>(std::move(source), std::move(abort_requested));
}

std::unique_ptr<decoding::SpeechNetwork> aborting_network(
    std::unique_ptr<decoding::SpeechNetwork> network, AbortHook abort_requested) {
  return std::make_unique<AbortingNetwork>(std::move(network), std::move(abort_requested));
}

}  // namespace recognizer::pipeline
