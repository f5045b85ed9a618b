#pragma once
// A Whisper checkpoint in the hub's transformers layout (model_folder.h), read as the same model
// a converted folder gives:
//   config.json             the dimensions (d_model, encoder_layers, …); model_type "whisper";
//   generation_config.json  suppress_tokens, begin_suppress_tokens, lang_to_id, alignment_heads
//                           (each falling back as model_folder.h says when the file or key is
//                           absent);
//   tokenizer.json          the id → token table: the BPE vocabulary plus the added tokens, and
//                           past the last of them the timestamp tokens up to vocab_size (as the
//                           converter appends them);
//   model.safetensors       the weights, or the shards of model.safetensors.index.json.
//
// The weights are presented under the converted names (CheckpointTensors), so one loader builds
// WhisperWeights from either layout:
//   self_attn q/k/v              → self_attention/linear_0, fused rows q‖k‖v, the key bias (which
//                                  the checkpoint does not have) as zeros;
//   encoder_attn q               → attention/linear_0; k/v → attention/linear_1 (k‖v, zero key
//                                  bias); out_proj → linear_1 / linear_2;
//   *_layer_norm weight/bias     → layer_norm/gamma, beta; fc1/fc2 → ffn/linear_0, linear_1;
//   embed_tokens, embed_positions, conv1, conv2, the final layer norms likewise;
//   the output projection is the embedding (an alias), unless the file stores proj_out.weight;
//   the number of heads and the architecture's flags come from config.json as scalars.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/safetensors.h"
#include "model/tensor_source.h"
#include "model/whisper_config.h"
#include "model/whisper_weights.h"

namespace recognizer::model {

// Reads config.json of a checkpoint. RecognizerError in Russian naming the file when it is not a
// Whisper model (model_type, activation other than GELU, scaled embeddings, encoder and decoder
// FFN widths that differ) or a dimension is missing or out of range.
WhisperDims read_checkpoint_dims(const std::filesystem::path& config_json);

// The id → token table of tokenizer.json, `vocab_size` long (see above). RecognizerError naming
// the file when it is malformed, two tokens claim one id, an id below the last one has no token,
// or it has more tokens than the weights have rows.
std::vector<std::string> read_checkpoint_vocabulary(const std::filesystem::path& tokenizer_json,
                                                    int vocab_size);

// The decoding ids of a checkpoint folder (generation_config.json, else config.json, else the
// tokenizer's tokens and the decoder's shape), as config.json of a converted folder gives them.
WhisperConfig read_checkpoint_config(const std::filesystem::path& folder, const WhisperDims& dims,
                                     const std::vector<std::string>& vocabulary);

class CheckpointTensors : public AliasedTensorSource {
 public:
  // Opens the safetensors files and maps them for `dims`. RecognizerError in Russian naming the
  // file and the tensor when one is missing, is not used by the model, has another shape than
  // config.json implies, or when the parts of a fused tensor differ in type.
  CheckpointTensors(const std::vector<std::filesystem::path>& files, const WhisperDims& dims);
  CheckpointTensors(const CheckpointTensors&) = delete;
  CheckpointTensors& operator=(const CheckpointTensors&) = delete;
  ~CheckpointTensors() override;

  const std::filesystem::path& path() const override;
  void read_range(const VariableInfo& variable, uint64_t byte_offset,
                  std::span<std::byte> out) const override;

  struct Part;

 private:
  std::vector<SafetensorsFile> files_;
  std::vector<std::vector<Part>> parts_;  // per variable, by its offset field
};

// What a checkpoint folder gives, before the weights are converted for a compute type.
struct Checkpoint {
  WhisperDims dims;
  WhisperConfig config;
  std::vector<std::string> vocabulary;
  std::unique_ptr<CheckpointTensors> tensors;
};

Checkpoint open_checkpoint(const std::filesystem::path& folder);

}  // namespace recognizer::model
