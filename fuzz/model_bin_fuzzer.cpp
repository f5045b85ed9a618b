// model.bin as outside input: the index reader, every variable's values, and the Whisper weight
// loader for both compute types. A RecognizerError is the expected refusal of a broken file;
// anything else (a crash, another exception, undefined behaviour) is a finding.

#include <cstddef>
#include <cstdint>

#include "model/model_file.h"
#include "model/whisper_weights.h"
#include "recognizer/recognizer.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recognizer::model;
  static const auto file = zt::fuzz::scratch_file("model.bin");
  zt::fuzz::write_file(file, data, size);
  try {
    const ModelFile model = ModelFile::open(file);
    for (const VariableInfo& variable : model.variables()) {
      model.read_floats(variable);
      if (variable.num_elements() == 1) model.read_int(variable);
    }
    for (const ComputeType type : {ComputeType::int8, ComputeType::float32}) {
      try {
        load_whisper_weights(model, type);
      } catch (const recognizer::RecognizerError&) {
      }
    }
  } catch (const recognizer::RecognizerError&) {
  }
  return 0;
}
