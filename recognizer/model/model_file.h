#pragma once
// The model.bin container: a flat list of named, typed tensors plus an alias table.
//
// Layout (binary version 6, little-endian, no padding anywhere):
//   u32 binary_version, string spec_name, u32 spec_revision,
//   u32 num_variables, then per variable: string name, u8 rank, u32 dims[rank], u8 dtype,
//   u32 num_bytes, num_bytes of row-major data;
//   u32 num_aliases, then per alias: string alias, string target.
// A string is a u16 length (bytes + 1), the bytes, then a NUL.
//
// Opening a file reads only the index (names, shapes, types, where the data lies) and checks every
// claimed size against the file's length, so a corrupt file can never trigger a huge allocation.
// Tensor data is read on demand, one variable at a time, which lets the weight loader convert a
// 480 MB float16 file without ever holding it whole in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/tensor_source.h"

namespace recognizer::model {

class ModelFile : public AliasedTensorSource {
 public:
  // Reads and validates the index. Throws RecognizerError naming the file on any inconsistency
  // (missing or unreadable file, unknown binary version, truncation, size/shape mismatch, bad
  // dtype code, duplicate name, alias to an unknown variable, trailing garbage).
  static ModelFile open(const std::filesystem::path& path);

  ModelFile(ModelFile&&) noexcept;
  ModelFile& operator=(ModelFile&&) noexcept;
  ~ModelFile();

  const std::filesystem::path& path() const override { return path_; }
  uint32_t binary_version() const { return binary_version_; }
  const std::string& spec_name() const { return spec_name_; }
  uint32_t spec_revision() const { return spec_revision_; }

  void read_range(const VariableInfo& variable, uint64_t byte_offset,
                  std::span<std::byte> out) const override;

 private:
  ModelFile() = default;

  std::filesystem::path path_;
  std::unique_ptr<std::ifstream> stream_;
  uint64_t file_size_ = 0;
  uint32_t binary_version_ = 0;
  std::string spec_name_;
  uint32_t spec_revision_ = 0;
};

// Writes a model.bin in the layout above (binary version 6), one variable at a time so that a
// large synthetic model never has to exist in memory at once. Variables must be added in name
// order (the order the reader expects from the converter); `data` must hold exactly
// element count × dtype_size bytes. The file appears under its final name only once finish()
// succeeded.
class ModelFileWriter {
 public:
  ModelFileWriter(const std::filesystem::path& path, std::string_view spec_name,
                  uint32_t spec_revision, uint32_t num_variables);
  ModelFileWriter(const ModelFileWriter&) = delete;
  ModelFileWriter& operator=(const ModelFileWriter&) = delete;
  ~ModelFileWriter();

  void add(std::string_view name, std::span<const int64_t> shape, DType dtype,
           std::span<const std::byte> data);
  void finish(const std::vector<std::pair<std::string, std::string>>& aliases);

 private:
  std::filesystem::path path_;
  std::filesystem::path temp_path_;
  std::ofstream out_;
  uint32_t expected_ = 0;
  uint32_t written_ = 0;
  std::string last_name_;
  bool finished_ = false;
};

struct VariableData {
  std::string name;
  std::vector<int64_t> shape;
  DType dtype = DType::float32;
  std::vector<std::byte> data;
};

// Convenience for small files: sorts `variables` by name and writes them.
void write_model_file(const std::filesystem::path& path, std::string_view spec_name,
                      uint32_t spec_revision, std::vector<VariableData> variables,
                      const std::vector<std::pair<std::string, std::string>>& aliases);

}  // namespace recognizer::model
