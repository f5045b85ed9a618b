#pragma once
// Named, typed tensors read on demand: what the Whisper weight loader reads from. A model.bin
// (model_file.h) is one; a hub checkpoint presented under the converted names (checkpoint.h) is
// another, so both layouts become the same WhisperWeights through the same checks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recognizer::model {

// Codes as model.bin stores them.
enum class DType : uint8_t {
  float32 = 0,
  int8 = 1,
  int16 = 2,
  int32 = 3,
  float16 = 4,
  bfloat16 = 5,
};

size_t dtype_size(DType type);
std::string_view dtype_name(DType type);

struct VariableInfo {
  std::string name;
  std::vector<int64_t> shape;  // empty for a scalar
  DType dtype = DType::float32;
  uint64_t offset = 0;     // where the data lies, as the source defines it
  uint64_t num_bytes = 0;  // = element count × dtype_size

  int64_t num_elements() const;
  bool is_scalar() const { return shape.empty(); }
};

class TensorSource {
 public:
  virtual ~TensorSource() = default;

  // The file the tensors come from, for messages.
  virtual const std::filesystem::path& path() const = 0;
  // Looks a name up, following aliases. nullptr when absent.
  virtual const VariableInfo* find(std::string_view name) const = 0;
  // True when `name` is an alias (not a stored variable).
  virtual bool is_alias(std::string_view name) const = 0;
  // Part of a variable's bytes: `out.size()` bytes starting `byte_offset` into its data.
  // RecognizerError naming the file when the range lies outside the variable or reading fails.
  virtual void read_range(const VariableInfo& variable, uint64_t byte_offset,
                          std::span<std::byte> out) const = 0;

  // Same as find, but throws RecognizerError naming the file and the variable when absent.
  const VariableInfo& get(std::string_view name) const;
  // Raw bytes of a variable (`out` resized to num_bytes).
  void read_bytes(const VariableInfo& variable, std::vector<std::byte>& out) const;
  std::vector<std::byte> read_bytes(const VariableInfo& variable) const;
  // The values of any float or integer variable converted to float32.
  std::vector<float> read_floats(const VariableInfo& variable) const;
  // A scalar (or single-element) integer/float variable's value as an integer.
  int64_t read_int(const VariableInfo& variable) const;

  // "Файл модели «path» повреждён: <what>".
  [[noreturn]] void fail_damaged(const std::string& what) const;
};

// Tensors indexed as a converted model.bin indexes them: the stored variables and a table of
// aliases, which lookups follow. Both a model.bin and a checkpoint under the converted names are.
class AliasedTensorSource : public TensorSource {
 public:
  // The stored variables, aliases excluded, sorted by name as the converter writes them (a
  // model.bin's in its own order).
  const std::vector<VariableInfo>& variables() const { return variables_; }
  // (alias, target) pairs, as a converted model.bin records them.
  const std::vector<std::pair<std::string, std::string>>& aliases() const { return aliases_; }

  // Aliases may chain; a cycle ends the lookup with nullptr.
  const VariableInfo* find(std::string_view name) const override;
  bool is_alias(std::string_view name) const override;

 protected:
  std::vector<VariableInfo> variables_;
  std::vector<std::pair<std::string, std::string>> aliases_;
};

}  // namespace recognizer::model
