#include "model/tensor_source.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "model/half.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

template <typename T>
T load_le(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));  // the files and every supported host are little-endian
  return value;
}

}  // namespace

void TensorSource::fail_damaged(const std::string& what) const {
  throw RecognizerError("Файл модели «" + transcriber_core::path_to_utf8(path()) +
                        "» повреждён: " + what);
}

size_t dtype_size(DType type) {
  switch (type) {
    case DType::float32:
    case DType::int32:
      return 4;
    case DType::int16:
    case DType::float16:
    case DType::bfloat16:
      return 2;
    case DType::int8:
      return 1;
  }
  return 0;
}

std::string_view dtype_name(DType type) {
  switch (type) {
    case DType::float32:
      return "float32";
    case DType::int8:
      return "int8";
    case DType::int16:
      return "int16";
    case DType::int32:
      return "int32";
    case DType::float16:
      return "float16";
    case DType::bfloat16:
      return "bfloat16";
  }
  return "unknown";
}

int64_t VariableInfo::num_elements() const {
  int64_t n = 1;
  for (const int64_t d : shape) n *= d;
  return n;
}

const VariableInfo& TensorSource::get(std::string_view name) const {
  const VariableInfo* v = find(name);
  if (v == nullptr) fail_damaged("нет переменной " + std::string(name));
  return *v;
}

void TensorSource::read_bytes(const VariableInfo& variable, std::vector<std::byte>& out) const {
  out.resize(variable.num_bytes);
  read_range(variable, 0, out);
}

std::vector<std::byte> TensorSource::read_bytes(const VariableInfo& variable) const {
  std::vector<std::byte> out;
  read_bytes(variable, out);
  return out;
}

std::vector<float> TensorSource::read_floats(const VariableInfo& variable) const {
  const std::vector<std::byte> raw = read_bytes(variable);
  const size_t n = static_cast<size_t>(variable.num_elements());
  std::vector<float> out(n);
  const std::byte* p = raw.data();
  switch (variable.dtype) {
    case DType::float32:
      // An empty tensor has no storage to copy from (memcpy must not see its null pointer).
      if (n > 0) std::memcpy(out.data(), p, n * 4);
      break;
    case DType::float16:
      half_to_float(std::span(reinterpret_cast<const uint16_t*>(p), n), out);
      break;
    case DType::bfloat16:
      for (size_t i = 0; i < n; ++i) {
        out[i] = std::bit_cast<float>(uint32_t{load_le<uint16_t>(p + 2 * i)} << 16);
      }
      break;
    case DType::int8:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<int8_t>(p + i));
      break;
    case DType::int16:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<int16_t>(p + 2 * i));
      break;
    case DType::int32:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<int32_t>(p + 4 * i));
      break;
  }
  return out;
}

int64_t TensorSource::read_int(const VariableInfo& variable) const {
  if (variable.num_elements() != 1) fail_damaged("переменная " + variable.name + " не скаляр");
  const std::vector<std::byte> raw = read_bytes(variable);
  switch (variable.dtype) {
    case DType::int8:
      return load_le<int8_t>(raw.data());
    case DType::int16:
      return load_le<int16_t>(raw.data());
    case DType::int32:
      return load_le<int32_t>(raw.data());
    case DType::float32:
    case DType::float16:
    case DType::bfloat16: {
      // Only a whole number well inside the integer range has a defined conversion.
      const float value = read_floats(variable)[0];
      if (!(std::abs(value) <= 0x1p62f) || value != std::trunc(value))
        fail_damaged("значение переменной " + variable.name + " не целое число");
      return static_cast<int64_t>(value);
    }
  }
  return 0;
}

const VariableInfo* AliasedTensorSource::find(std::string_view name) const {
  for (size_t hops = 0; hops <= aliases_.size(); ++hops) {
    for (const auto& v : variables_) {
      if (v.name == name) return &v;
    }
    const auto alias = std::find_if(aliases_.begin(), aliases_.end(),
                                    [&](const auto& a) { return a.first == name; });
    if (alias == aliases_.end()) return nullptr;
    name = alias->second;
  }
  return nullptr;
}

bool AliasedTensorSource::is_alias(std::string_view name) const {
  return std::any_of(aliases_.begin(), aliases_.end(),
                     [&](const auto& a) { return a.first == name; });
}

}  // namespace recognizer::model
