#pragma once
// The stored tensors of an ONNX model file: the main graph's initializers and the values of its
// Constant nodes. The protobuf wire format is read directly, and only as far as these tensors
// need; every length is checked against the bytes that are left before anything is read or
// allocated, so a damaged or hostile file ends in a RecognizerError and never in a read past its
// end.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace recognizer::vad {

// TensorProto.DataType values this reader tells apart.
enum class OnnxType : int32_t { float32 = 1, int64 = 7 };

struct OnnxTensor {
  std::vector<int64_t> dims;
  int32_t data_type = 0;
  // The values of a float32 tensor (raw_data or float_data); other types keep only their shape.
  std::vector<float> floats;
};

// Tensors by name. RecognizerError (in Russian) when the bytes are not a well-formed model:
// truncated fields, lengths beyond the end, a stored size that disagrees with the shape, data
// kept in external files, two tensors of the same name.
std::map<std::string, OnnxTensor> read_onnx_tensors(std::span<const uint8_t> bytes);

}  // namespace recognizer::vad
