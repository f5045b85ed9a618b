#pragma once
// A long short-term memory layer stepped through a sequence, in the form ONNX defines: gates in
// the order input, output, forget, cell; sigmoid gates, tanh for the cell and the output.

#include <cstdint>

namespace recognizer::kernels {

struct LstmArgs {
  // x·Wᵀ plus both biases for every step, [steps][4·hidden]: the part of the gates that does not
  // depend on the previous step, computed for all steps at once beforehand.
  const float* input_gates = nullptr;
  int64_t steps = 0;
  int64_t hidden = 0;
  const float* recurrent_t = nullptr;  // Rᵀ [hidden][4·hidden]
  float* h = nullptr;                  // [hidden], the state carried in and out
  float* c = nullptr;                  // [hidden]
  float* outputs = nullptr;            // [steps][hidden]: h after each step
};

void lstm(const LstmArgs& args);

}  // namespace recognizer::kernels
