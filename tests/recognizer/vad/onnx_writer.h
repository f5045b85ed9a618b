#pragma once
// Writes small ONNX models in the protobuf wire format, field by field, so that tests can make
// both well-formed files and every kind of damage.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zt::test::onnx {

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? low | 0x80 : low));
  } while (value != 0);
  return out;
}

inline std::string key(uint32_t number, int wire) {
  return varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire));
}

inline std::string varint_field(uint32_t number, uint64_t value) {
  return key(number, 0) + varint(value);
}

inline std::string bytes_field(uint32_t number, std::string_view bytes) {
  return key(number, 2) + varint(bytes.size()) + std::string(bytes);
}

inline std::string fixed32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

inline std::string float_bytes(const std::vector<float>& values) {
  std::string out;
  for (const float v : values) out += fixed32(std::bit_cast<uint32_t>(v));
  return out;
}

// How a tensor stores its numbers: raw_data, packed float_data, or one float_data field a value.
enum class FloatForm { raw, packed, single };

inline std::string tensor(std::string_view name, const std::vector<int64_t>& dims,
                          const std::vector<float>& values, FloatForm form = FloatForm::raw,
                          bool packed_dims = true) {
  std::string out;
  if (packed_dims) {
    std::string run;
    for (const int64_t d : dims) run += varint(static_cast<uint64_t>(d));
    if (!dims.empty()) out += bytes_field(1, run);
  } else {
    for (const int64_t d : dims) out += varint_field(1, static_cast<uint64_t>(d));
  }
  out += varint_field(2, 1);  // FLOAT
  switch (form) {
    case FloatForm::raw:
      out += bytes_field(9, float_bytes(values));
      break;
    case FloatForm::packed:
      out += bytes_field(4, float_bytes(values));
      break;
    case FloatForm::single:
      for (const float v : values) out += key(4, 5) + fixed32(std::bit_cast<uint32_t>(v));
      break;
  }
  out += bytes_field(8, name);
  return out;
}

inline std::string int64_tensor(std::string_view name, const std::vector<int64_t>& values) {
  std::string raw;
  for (const int64_t v : values)
    for (int i = 0; i < 8; ++i)
      raw.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  return bytes_field(1, varint(values.size())) + varint_field(2, 7) + bytes_field(9, raw) +
         bytes_field(8, name);
}

inline std::string node(std::string_view op_type, const std::vector<std::string>& inputs,
                        std::string_view output, const std::vector<std::string>& attributes = {}) {
  std::string out;
  for (const auto& input : inputs) out += bytes_field(1, input);
  out += bytes_field(2, output);
  out += bytes_field(4, op_type);
  for (const auto& attribute : attributes) out += bytes_field(5, attribute);
  return out;
}

inline std::string tensor_attribute(std::string_view name, const std::string& tensor) {
  return bytes_field(1, name) + varint_field(20, 4) + bytes_field(5, tensor);
}

// A model whose graph holds these initializers and nodes. Header fields (IR version, producer)
// come first and the graph last, as exporters write them.
inline std::string model(const std::vector<std::string>& initializers,
                         const std::vector<std::string>& nodes = {}) {
  std::string graph;
  for (const auto& n : nodes) graph += bytes_field(1, n);
  graph += bytes_field(2, "main_graph");
  for (const auto& t : initializers) graph += bytes_field(5, t);
  return varint_field(1, 8) + bytes_field(2, "pytorch") + bytes_field(3, "2.8.0") +
         bytes_field(8, varint_field(2, 18)) + bytes_field(7, graph);
}

}  // namespace zt::test::onnx
