#include "model/model_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "model/half.h"
#include "model/input_file.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

constexpr uint32_t kOldestBinaryVersion = 4;  // the first with dtype codes
constexpr uint32_t kNewestBinaryVersion = 6;
constexpr uint32_t kMaxRank = 8;
// Smallest possible variable record: 2-byte length + NUL name, rank, dtype, num_bytes.
constexpr uint64_t kMinVariableRecord = 2 + 1 + 1 + 1 + 4;
constexpr uint64_t kMinAliasRecord = 2 * (2 + 1);

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw RecognizerError("Файл модели «" + transcriber_core::path_to_utf8(path) +
                        "» повреждён: " + what);
}

// Sequential reader over the index with every read checked against the file's end.
class IndexReader {
 public:
  IndexReader(std::ifstream& in, const std::filesystem::path& path, uint64_t size)
      : in_(in), path_(path), size_(size) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  void read(void* out, uint64_t n, const char* what) {
    if (n > remaining()) fail(path_, std::string("файл обрывается на поле «") + what + "»");
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) fail(path_, std::string("ошибка чтения поля «") + what + "»");
    pos_ += n;
  }

  template <typename T>
  T scalar(const char* what) {
    std::array<unsigned char, sizeof(T)> bytes;
    read(bytes.data(), bytes.size(), what);
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{bytes[i]} << (8 * i));
    return value;
  }

  std::string string(const char* what) {
    const uint16_t length = scalar<uint16_t>(what);
    if (length == 0) fail(path_, std::string("пустая строка в поле «") + what + "»");
    std::string text(length, '\0');
    read(text.data(), length, what);
    if (text.back() != '\0') fail(path_, std::string("незавершённая строка в поле «") + what + "»");
    text.pop_back();
    return text;
  }

  void skip(uint64_t n, const char* what) {
    if (n > remaining()) fail(path_, std::string("файл обрывается в данных «") + what + "»");
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
    if (!in_) fail(path_, std::string("ошибка перехода в данных «") + what + "»");
  }

 private:
  std::ifstream& in_;
  const std::filesystem::path& path_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

bool valid_dtype(uint8_t code) {
  return code <= static_cast<uint8_t>(DType::bfloat16);
}

}  // namespace

ModelFile::ModelFile(ModelFile&&) noexcept = default;
ModelFile& ModelFile::operator=(ModelFile&&) noexcept = default;
ModelFile::~ModelFile() = default;

ModelFile ModelFile::open(const std::filesystem::path& path) {
  ModelFile file;
  file.path_ = path;
  InputFile input = open_input_file(path, "модели");
  file.stream_ = std::move(input.stream);
  file.file_size_ = input.size;

  IndexReader reader(*file.stream_, path, file.file_size_);
  file.binary_version_ = reader.scalar<uint32_t>("версия формата");
  if (file.binary_version_ < kOldestBinaryVersion || file.binary_version_ > kNewestBinaryVersion) {
    fail(path, "неподдерживаемая версия формата " + std::to_string(file.binary_version_) +
                   " (поддерживаются версии с " + std::to_string(kOldestBinaryVersion) + " по " +
                   std::to_string(kNewestBinaryVersion) + ")");
  }
  file.spec_name_ = reader.string("имя спецификации");
  file.spec_revision_ = reader.scalar<uint32_t>("ревизия спецификации");

  const uint32_t num_variables = reader.scalar<uint32_t>("число переменных");
  if (num_variables > reader.remaining() / kMinVariableRecord) {
    fail(path,
         "число переменных " + std::to_string(num_variables) + " больше, чем может вместить файл");
  }
  file.variables_.reserve(num_variables);
  for (uint32_t i = 0; i < num_variables; ++i) {
    VariableInfo v;
    v.name = reader.string("имя переменной");
    if (v.name.empty()) fail(path, "пустое имя переменной");
    const char* name = v.name.c_str();
    const uint32_t rank = reader.scalar<uint8_t>(name);
    if (rank > kMaxRank) fail(path, "у переменной " + v.name + " ранг " + std::to_string(rank));
    uint64_t elements = 1;
    v.shape.reserve(rank);
    for (uint32_t r = 0; r < rank; ++r) {
      const uint32_t dim = reader.scalar<uint32_t>(name);
      // A product beyond the file size is impossible; stop before it can overflow.
      if (dim != 0 && elements > file.file_size_ / dim) {
        fail(path, "переменная " + v.name + " заявляет больше элементов, чем есть в файле");
      }
      elements *= dim;
      v.shape.push_back(dim);
    }
    const uint8_t code = reader.scalar<uint8_t>(name);
    if (!valid_dtype(code)) {
      fail(path, "у переменной " + v.name + " неизвестный код типа данных " + std::to_string(code));
    }
    v.dtype = static_cast<DType>(code);
    v.num_bytes = reader.scalar<uint32_t>(name);
    if (v.num_bytes != elements * dtype_size(v.dtype)) {
      fail(path, "размер данных переменной " + v.name + " " + std::to_string(v.num_bytes) +
                     " байт, а её форме и типу нужно " +
                     std::to_string(elements * dtype_size(v.dtype)));
    }
    v.offset = reader.position();
    reader.skip(v.num_bytes, name);
    file.variables_.push_back(std::move(v));
  }

  std::vector<const VariableInfo*> by_name;
  by_name.reserve(file.variables_.size());
  for (const auto& v : file.variables_) by_name.push_back(&v);
  std::sort(by_name.begin(), by_name.end(),
            [](const VariableInfo* a, const VariableInfo* b) { return a->name < b->name; });
  for (size_t i = 1; i < by_name.size(); ++i) {
    if (by_name[i - 1]->name == by_name[i]->name) {
      fail(path, "переменная " + by_name[i]->name + " встречается дважды");
    }
  }

  const uint32_t num_aliases = reader.scalar<uint32_t>("число псевдонимов");
  if (num_aliases > reader.remaining() / kMinAliasRecord) {
    fail(path,
         "число псевдонимов " + std::to_string(num_aliases) + " больше, чем может вместить файл");
  }
  file.aliases_.reserve(num_aliases);
  for (uint32_t i = 0; i < num_aliases; ++i) {
    std::string alias = reader.string("имя псевдонима");
    std::string target = reader.string("цель псевдонима");
    file.aliases_.emplace_back(std::move(alias), std::move(target));
  }
  for (const auto& [alias, target] : file.aliases_) {
    bool stored = false;
    for (const auto& v : file.variables_) stored = stored || v.name == alias;
    if (stored) fail(path, "псевдоним " + alias + " совпадает с именем переменной");
    if (file.find(target) == nullptr) {
      fail(path, "псевдоним " + alias + " указывает на неизвестную переменную " + target);
    }
  }
  if (reader.remaining() != 0) {
    fail(path, "лишние байты после таблицы псевдонимов: " + std::to_string(reader.remaining()));
  }
  return file;
}

void ModelFile::read_range(const VariableInfo& variable, uint64_t byte_offset,
                           std::span<std::byte> out) const {
  if (byte_offset > variable.num_bytes || out.size() > variable.num_bytes - byte_offset) {
    fail(path_, "чтение за пределами данных переменной " + variable.name);
  }
  stream_->clear();
  stream_->seekg(static_cast<std::streamoff>(variable.offset + byte_offset));
  stream_->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!*stream_) fail(path_, "не удалось прочитать данные переменной " + variable.name);
}

// ---- writing ----

namespace {

template <typename T>
void put(std::ofstream& out, T value) {
  std::array<char, sizeof(T)> bytes;
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xffu);
  }
  out.write(bytes.data(), bytes.size());
}

void put_string(std::ofstream& out, std::string_view text) {
  put<uint16_t>(out, static_cast<uint16_t>(text.size() + 1));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\0');
}

}  // namespace

ModelFileWriter::ModelFileWriter(const std::filesystem::path& path, std::string_view spec_name,
                                 uint32_t spec_revision, uint32_t num_variables)
    : path_(path), temp_path_(path), expected_(num_variables) {
  temp_path_ += ".partial";
  out_.open(temp_path_, std::ios::binary | std::ios::trunc);
  if (!out_)
    throw RecognizerError("Не удалось создать файл модели «" +
                          transcriber_core::path_to_utf8(temp_path_) + "».");
  put<uint32_t>(out_, kNewestBinaryVersion);
  put_string(out_, spec_name);
  put<uint32_t>(out_, spec_revision);
  put<uint32_t>(out_, num_variables);
}

ModelFileWriter::~ModelFileWriter() {
  if (!finished_) {
    out_.close();
    std::error_code ec;
    std::filesystem::remove(temp_path_, ec);
  }
}

void ModelFileWriter::add(std::string_view name, std::span<const int64_t> shape, DType dtype,
                          std::span<const std::byte> data) {
  if (written_ == expected_)
    throw RecognizerError("Переменных больше, чем объявлено: " +
                          transcriber_core::path_to_utf8(path_));
  if (written_ > 0 && !(last_name_ < name)) {
    throw RecognizerError("Переменные не упорядочены по имени: " + std::string(name));
  }
  uint64_t elements = 1;
  for (const int64_t d : shape) elements *= static_cast<uint64_t>(d);
  if (data.size() != elements * dtype_size(dtype)) {
    throw RecognizerError("Размер данных не соответствует форме переменной " + std::string(name));
  }
  if (data.size() > std::numeric_limits<uint32_t>::max() || shape.size() > kMaxRank) {
    throw RecognizerError("Переменная слишком велика для формата: " + std::string(name));
  }
  put_string(out_, name);
  put<uint8_t>(out_, static_cast<uint8_t>(shape.size()));
  for (const int64_t d : shape) put<uint32_t>(out_, static_cast<uint32_t>(d));
  put<uint8_t>(out_, static_cast<uint8_t>(dtype));
  put<uint32_t>(out_, static_cast<uint32_t>(data.size()));
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  last_name_ = name;
  ++written_;
}

void ModelFileWriter::finish(const std::vector<std::pair<std::string, std::string>>& aliases) {
  if (written_ != expected_)
    throw RecognizerError("Переменных меньше, чем объявлено: " +
                          transcriber_core::path_to_utf8(path_));
  put<uint32_t>(out_, static_cast<uint32_t>(aliases.size()));
  for (const auto& [alias, target] : aliases) {
    put_string(out_, alias);
    put_string(out_, target);
  }
  out_.close();
  if (!out_)
    throw RecognizerError("Не удалось записать файл модели «" +
                          transcriber_core::path_to_utf8(temp_path_) + "».");
  std::error_code ec;
  std::filesystem::rename(temp_path_, path_, ec);
  if (ec)
    throw RecognizerError("Не удалось переименовать «" +
                          transcriber_core::path_to_utf8(temp_path_) + "»: " + ec.message());
  finished_ = true;
}

void write_model_file(const std::filesystem::path& path, std::string_view spec_name,
                      uint32_t spec_revision, std::vector<VariableData> variables,
                      const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::sort(variables.begin(), variables.end(),
            [](const VariableData& a, const VariableData& b) { return a.name < b.name; });
  ModelFileWriter writer(path, spec_name, spec_revision, static_cast<uint32_t>(variables.size()));
  for (const auto& v : variables) writer.add(v.name, v.shape, v.dtype, v.data);
  writer.finish(aliases);
}

}  // namespace recognizer::model
