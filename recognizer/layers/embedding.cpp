#include "layers/embedding.h"

#include <string>
#include <utility>

#include "recognizer/recognizer.h"

namespace recognizer::layers {

TokenEmbedding::TokenEmbedding(model::DenseWeights table, std::vector<float> positions)
    : table_(std::make_shared<const Linear>(std::move(table))), positions_(std::move(positions)) {}

void TokenEmbedding::apply(std::span<const int32_t> tokens, int64_t batch, int64_t steps,
                           int64_t first_position, float* x) const {
  const model::DenseWeights& emb = table_->weights();
  const int64_t d = width();
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t i = 0; i < steps; ++i) {
      const int32_t token = tokens[static_cast<size_t>(b * steps + i)];
      if (token < 0 || token >= vocabulary()) {
        throw RecognizerError("Токен " + std::to_string(token) + " вне словаря модели.");
      }
      float* row = x + (b * steps + i) * d;
      const float* position = positions_.data() + (first_position + i) * d;
      if (emb.quantized()) {
        // The stored int8 row back to float32, as the product kernels read it: q / scale.
        const int8_t* q = emb.qweight.data() + token * d;
        const float inverse = 1.0f / emb.scale[static_cast<size_t>(token)];
        for (int64_t j = 0; j < d; ++j) row[j] = static_cast<float>(q[j]) * inverse + position[j];
      } else {
        const float* w = emb.weight.data() + token * d;
        for (int64_t j = 0; j < d; ++j) row[j] = w[j] + position[j];
      }
    }
  }
}

VocabularyProjection::VocabularyProjection(LayerNorm norm, std::shared_ptr<const Linear> projection)
    : norm_(std::move(norm)), projection_(std::move(projection)) {}

void VocabularyProjection::apply(ComputeContext& context, const float* x, int64_t rows,
                                 float* logits, Scratch& scratch) const {
  float* normed = sized(scratch.normed, static_cast<size_t>(rows * norm_.width()));
  norm_.apply(context, x, rows, normed);
  projection_->apply(context, normed, rows, logits);
}

void VocabularyProjection::apply_rows(ComputeContext& context, const float* x,
                                      std::span<const int64_t> rows, float* logits,
                                      Scratch& scratch) const {
  const int64_t d = norm_.width();
  const auto count = static_cast<int64_t>(rows.size());
  float* normed = sized(scratch.normed, static_cast<size_t>(count * d));
  for (size_t r = 0; r < rows.size(); ++r)
    norm_.apply(context, x + rows[r] * d, 1, normed + static_cast<int64_t>(r) * d);
  projection_->apply(context, normed, count, logits);
}

}  // namespace recognizer::layers
