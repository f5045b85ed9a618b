#pragma once
// A Whisper model's weights, converted at load time into the form the network runs on.
//
// Compute type int8 (what CTranslate2 calls int8_float32 on CPU): every Dense layer's
// weight and the token embedding are int8 with one float32 scale per output row (per vocabulary
// row for the embedding); float16/float32 files are quantized while loading (see quantize.h),
// int8 files are taken as stored. Everything else (biases, layer norms, position tables, the two
// convolutions, as CTranslate2 built with oneDNN does) is float32.
// Compute type float32: everything float32; int8 weights of a pre-quantized file are dequantized
// (q / scale).
//
// Fused layouts are kept as the file stores them:
//   self-attention `qkv`  [3·d_model × d_model]: rows 0…d−1 query, d…2d−1 key, 2d…3d−1 value
//                         (the key bias part is stored as zeros);
//   cross-attention `kv`  [2·d_model × d_model] applied to the encoder output: rows 0…d−1 key,
//                         d…2d−1 value; `query` is a separate [d_model × d_model] layer.
// Heads split each d_model block into consecutive head_dim = d_model / heads slices.
// The output projection is tied to the token embedding (logits = h · Embᵀ, no bias).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/large_pages.h"

#include "model/model_file.h"
#include "model/whisper_config.h"
#include "recognizer/recognizer.h"

namespace recognizer::model {

enum class ComputeType { int8, float32 };

// "int8" (also "int8_float32") or "float32"; anything else throws RecognizerError.
ComputeType parse_compute_type(std::string_view name);

struct DenseWeights {
  int64_t out_features = 0;
  int64_t in_features = 0;
  // ComputeType::int8: [out × in] row-major, and one scale per row: weight ≈ qweight / scale.
  LargeBuffer<int8_t> qweight;
  std::vector<float> scale;
  // ComputeType::float32: [out × in] row-major.
  std::vector<float> weight;
  // [out]; empty when the layer has no bias (the embedding / output projection).
  std::vector<float> bias;

  bool quantized() const { return !qweight.empty(); }
};

struct LayerNormWeights {
  std::vector<float> gamma;
  std::vector<float> beta;
};

// Always float32. weight is [out_channels × in_channels × kernel_size] row-major.
struct Conv1dWeights {
  int64_t out_channels = 0;
  int64_t in_channels = 0;
  int64_t kernel_size = 0;
  std::vector<float> weight;
  std::vector<float> bias;
};

struct SelfAttentionWeights {
  LayerNormWeights layer_norm;  // applied to the block input (pre-norm)
  DenseWeights qkv;
  DenseWeights out;
};

struct CrossAttentionWeights {
  LayerNormWeights layer_norm;
  DenseWeights query;
  DenseWeights kv;
  DenseWeights out;
};

struct FeedForwardWeights {
  LayerNormWeights layer_norm;
  DenseWeights fc1;  // followed by GELU (erf form)
  DenseWeights fc2;
};

struct EncoderLayerWeights {
  SelfAttentionWeights self_attention;
  FeedForwardWeights ffn;
};

struct DecoderLayerWeights {
  SelfAttentionWeights self_attention;  // causal
  CrossAttentionWeights cross_attention;
  FeedForwardWeights ffn;
};

struct WhisperDims {
  int n_mels = 0;       // conv1 input channels
  int n_audio_ctx = 0;  // encoder positions (1500)
  int n_text_ctx = 0;   // decoder positions (448)
  int n_vocab = 0;      // embedding rows (51865)
  int d_model = 0;
  int ffn_dim = 0;
  int encoder_layers = 0;
  int encoder_heads = 0;
  int decoder_layers = 0;
  int decoder_heads = 0;
};

struct WhisperWeights {
  ComputeType compute_type = ComputeType::int8;
  WhisperDims dims;
  // Of every layer norm; config.json's value when the weights come with a model folder.
  float layer_norm_epsilon = 1e-5f;

  Conv1dWeights conv1;                   // n_mels → d_model, kernel 3, stride 1, padding 1
  Conv1dWeights conv2;                   // d_model → d_model, kernel 3, stride 2, padding 1
  std::vector<float> encoder_positions;  // [n_audio_ctx × d_model], added after conv2
  std::vector<EncoderLayerWeights> encoder_layers;
  LayerNormWeights encoder_norm;

  DenseWeights token_embedding;          // [n_vocab × d_model], no bias
  std::vector<float> decoder_positions;  // [n_text_ctx × d_model]
  std::vector<DecoderLayerWeights> decoder_layers;
  LayerNormWeights decoder_norm;

  // Set only when the file stores an output projection of its own instead of the alias.
  std::optional<DenseWeights> separate_projection;

  const DenseWeights& output_projection() const {
    return separate_projection ? *separate_projection : token_embedding;
  }
};

// Builds the weights from an opened model.bin (spec "WhisperSpec", revision ≤ 3). Throws
// RecognizerError naming the file when a variable is missing, has an unexpected shape or type, or
// the architecture is one this engine does not run (activation other than GELU, post-norm, scaled
// embeddings). `abort_requested` is asked before each weight matrix is read; once it answers
// true, loading ends with RecognizerAborted.
WhisperWeights load_whisper_weights(const ModelFile& file, ComputeType compute_type,
                                    const AbortHook& abort_requested = {});

// The same from any source of tensors under the converted names (a hub checkpoint's, see
// checkpoint.h), without the model.bin header's checks.
WhisperWeights build_whisper_weights(const TensorSource& tensors, ComputeType compute_type,
                                     const AbortHook& abort_requested = {});

// A whole model folder of either layout (model_folder.h): the weights, the decoding ids and the
// vocabulary, checked against each other
// (the vocabulary must have one token per embedding row). A folder lacking any of the files
// model_folder.h names is rejected first, with their names.
struct WhisperModelFolder {
  WhisperConfig config;
  std::vector<std::string> vocabulary;
  WhisperWeights weights;
};

WhisperModelFolder load_whisper_folder(const std::filesystem::path& folder,
                                       ComputeType compute_type,
                                       const AbortHook& abort_requested = {});

}  // namespace recognizer::model
