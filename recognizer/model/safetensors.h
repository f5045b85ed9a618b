#pragma once
// The safetensors container of hub checkpoints:
//   u64 header length N (little-endian), N bytes of a JSON object, then the data buffer.
//   The object maps each tensor name to {"dtype": "F32", "shape": [..], "data_offsets": [b, e]}
//   (offsets into the data buffer) and may hold "__metadata__", a map of strings.
//
// Opening reads and checks only the header: a length beyond the file or of more than 100 MB, a
// name given twice, an unknown or unsupported dtype, a shape whose byte size differs from its
// range, ranges that are reversed, overlap, leave holes or run past the end: each is a
// RecognizerError naming the file and, where there is one, the tensor. Data is read on demand,
// so a corrupt file can never cause a huge allocation.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/model_file.h"
#include "model/tensor_source.h"

namespace recognizer::model {

class SafetensorsFile : public TensorSource {
 public:
  static SafetensorsFile open(const std::filesystem::path& path);

  SafetensorsFile(SafetensorsFile&&) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
  ~SafetensorsFile() override;

  const std::filesystem::path& path() const override { return path_; }
  // In the order of their data.
  const std::vector<VariableInfo>& tensors() const { return tensors_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  const VariableInfo* find(std::string_view name) const override;
  bool is_alias(std::string_view) const override { return false; }
  void read_range(const VariableInfo& variable, uint64_t byte_offset,
                  std::span<std::byte> out) const override;

 private:
  SafetensorsFile() = default;

  std::filesystem::path path_;
  std::unique_ptr<std::ifstream> stream_;
  uint64_t data_start_ = 0;
  std::vector<VariableInfo> tensors_;
  std::map<std::string, size_t, std::less<>> by_name_;
  std::map<std::string, std::string> metadata_;
};

// Writes `tensors` (float32, float16 or bfloat16) as a safetensors file, in the given order,
// under `path` once complete. For test models and tests.
void write_safetensors(const std::filesystem::path& path, const std::vector<VariableData>& tensors,
                       const std::map<std::string, std::string>& metadata = {});

}  // namespace recognizer::model
