// model.safetensors as outside input: the header reader, every tensor's values, and the mapping
// of a Whisper checkpoint onto the converted model with the weight loader for both compute types
// (the dimensions below are those of the checkpoint seed). A RecognizerError is the expected
// refusal of a broken file; anything else (a crash, another exception, undefined behaviour) is a
// finding.

#include <cstddef>
#include <cstdint>

#include "model/checkpoint.h"
#include "model/safetensors.h"
#include "model/whisper_weights.h"
#include "recognizer/recognizer.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recognizer::model;
  static const auto file = zt::fuzz::scratch_file("model.safetensors");
  zt::fuzz::write_file(file, data, size);
  try {
    {
      const SafetensorsFile tensors = SafetensorsFile::open(file);
      for (const VariableInfo& tensor : tensors.tensors()) tensors.read_floats(tensor);
    }
    WhisperDims dims;
    dims.n_mels = 2;
    dims.n_audio_ctx = 4;
    dims.n_text_ctx = 4;
    dims.n_vocab = 350;
    dims.d_model = 4;
    dims.ffn_dim = 8;
    dims.encoder_layers = dims.decoder_layers = 1;
    dims.encoder_heads = dims.decoder_heads = 1;
    const CheckpointTensors checkpoint({file}, dims);
    for (const ComputeType type : {ComputeType::int8, ComputeType::float32}) {
      try {
        build_whisper_weights(checkpoint, type);
      } catch (const recognizer::RecognizerError&) {
      }
    }
  } catch (const recognizer::RecognizerError&) {
  }
  return 0;
}
