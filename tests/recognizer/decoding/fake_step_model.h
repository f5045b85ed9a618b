#pragma once
// A step model whose logits are a plain function of each hypothesis' whole token sequence, so
// decoding can be tested on hand-made distributions.

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "decoding/step_model.h"

namespace recognizer::decoding::test {

using LogitsFunction = std::function<void(const std::vector<int32_t>& sequence, std::span<float>)>;

class FakeStepModel : public StepModel {
 public:
  FakeStepModel(int vocab, LogitsFunction logits) : vocab_(vocab), logits_(std::move(logits)) {}

  int vocab_size() const override { return vocab_; }

  void start(std::span<const int32_t> prefix, int sot_index, std::span<float> last_logits,
             std::span<float> sot_logits) override {
    ++starts;
    hyps_.assign(1, std::vector<int32_t>(prefix.begin(), prefix.end()));
    logits_(hyps_[0], last_logits);
    if (!sot_logits.empty()) {
      std::vector<int32_t> upto(prefix.begin(), prefix.begin() + sot_index + 1);
      logits_(upto, sot_logits);
    }
  }

  void step(std::span<const int32_t> last_tokens, std::span<float> logits) override {
    ASSERT_EQ(last_tokens.size(), hyps_.size());
    ++steps;
    for (size_t i = 0; i < hyps_.size(); ++i) {
      hyps_[i].push_back(last_tokens[i]);
      logits_(hyps_[i], logits.subspan(i * vocab_, vocab_));
    }
  }

  void reorder(std::span<const int32_t> parents) override {
    std::vector<std::vector<int32_t>> next;
    for (int32_t p : parents) next.push_back(hyps_.at(static_cast<size_t>(p)));
    hyps_ = std::move(next);
  }

  const std::vector<std::vector<int32_t>>& hypotheses() const { return hyps_; }
  int starts = 0;
  int steps = 0;
  // Runs the search's per-row work last row first, as a model with threads may.
  bool rows_backwards = false;

  void for_each_row(int64_t rows, kernels::BorrowedCall<int64_t> body) override {
    if (!rows_backwards) return StepModel::for_each_row(rows, body);
    for (int64_t row = rows - 1; row >= 0; --row) body(row);
  }

 private:
  int vocab_;
  LogitsFunction logits_;
  std::vector<std::vector<int32_t>> hyps_;
};

}  // namespace recognizer::decoding::test
