// The voice detector's ONNX weight file as outside input: the protobuf reader, then the check of
// the tensors against the network's shapes. A RecognizerError is the expected refusal of a broken
// file; anything else (a crash, another exception, undefined behaviour) is a finding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "recognizer/recognizer.h"
#include "vad/onnx_tensors.h"
#include "vad/silero_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recognizer::vad;
  try {
    const auto tensors = read_onnx_tensors(std::span<const uint8_t>(data, size));
    silero_weights_from_tensors(tensors);
  } catch (const recognizer::RecognizerError&) {
  }
  return 0;
}
