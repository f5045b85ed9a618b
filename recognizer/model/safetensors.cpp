#include "model/safetensors.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "model/input_file.h"
#include "model/json_number.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

// The format's own readers refuse larger headers; a real one is a few hundred kilobytes.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;
constexpr int64_t kMaxDimension = int64_t{1} << 48;

constexpr std::pair<const char*, DType> kDTypes[] = {
    {"F32", DType::float32}, {"F16", DType::float16}, {"BF16", DType::bfloat16}};

std::string where(const std::filesystem::path& path) {
  return "Файл весов «" + transcriber_core::path_to_utf8(path) + "»";
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw RecognizerError(where(path) + " повреждён: " + what + ".");
}

VariableInfo read_entry(const std::filesystem::path& path, const std::string& name,
                        const nlohmann::json& entry, uint64_t data_size) {
  const std::string tensor = "у тензора " + name + " ";
  if (!entry.is_object()) fail(path, tensor + "описание не объект");
  const auto integer = [&](const nlohmann::json& value, int64_t max, const char* field) {
    try {
      return static_cast<uint64_t>(json_integer(value, 0, max, field));
    } catch (const RecognizerError& e) {
      fail(path, tensor + "неверное поле " + e.what());
    }
  };
  VariableInfo v;
  v.name = name;
  const auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) fail(path, tensor + "не указан тип данных");
  const std::string code = dtype->get<std::string>();
  const auto known = std::find_if(std::begin(kDTypes), std::end(kDTypes),
                                  [&](const auto& d) { return code == d.first; });
  if (known == std::end(kDTypes)) {
    throw RecognizerError(where(path) + " не подходит: " + tensor + "тип данных «" + code +
                          "», а читаются только F32, F16 и BF16.");
  }
  v.dtype = known->second;

  const auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array() || shape->size() > 8)
    fail(path, tensor + "нет формы или она больше восьми измерений");
  uint64_t elements = 1;
  for (const auto& dim : *shape) {
    const auto d = static_cast<int64_t>(integer(dim, kMaxDimension, "shape"));
    // A product beyond the buffer is impossible; stop before it can overflow.
    if (d != 0 && elements > data_size / static_cast<uint64_t>(d))
      fail(path, tensor + "форма требует больше данных, чем есть в файле");
    elements *= static_cast<uint64_t>(d);
    v.shape.push_back(d);
  }

  const auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
    fail(path, tensor + "нет пары data_offsets");
  constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();
  const uint64_t begin = integer((*offsets)[0], kMaxOffset, "data_offsets");
  const uint64_t end = integer((*offsets)[1], kMaxOffset, "data_offsets");
  if (end < begin) fail(path, tensor + "конец данных раньше начала");
  if (end > data_size) fail(path, tensor + "данные выходят за конец файла");
  v.offset = begin;
  v.num_bytes = end - begin;
  if (v.num_bytes != elements * dtype_size(v.dtype)) {
    fail(path, tensor + "данных " + std::to_string(v.num_bytes) + " байт, а форме и типу нужно " +
                   std::to_string(elements * dtype_size(v.dtype)));
  }
  return v;
}

}  // namespace

SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;
SafetensorsFile::~SafetensorsFile() = default;

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile file;
  file.path_ = path;
  InputFile input = open_input_file(path, "весов");
  file.stream_ = std::move(input.stream);
  const uint64_t file_size = input.size;

  std::array<unsigned char, 8> length_bytes{};
  if (file_size < 8 || !file.stream_->read(reinterpret_cast<char*>(length_bytes.data()), 8))
    fail(path, "файл короче заголовка");
  uint64_t header_size = 0;
  for (size_t i = 0; i < 8; ++i) header_size |= uint64_t{length_bytes[i]} << (8 * i);
  if (header_size > file_size - 8)
    fail(path, "заголовок длиной " + std::to_string(header_size) + " байт длиннее файла");
  if (header_size > kMaxHeaderBytes)
    fail(path, "заголовок длиной " + std::to_string(header_size) + " байт, а допустимо не больше " +
                   std::to_string(kMaxHeaderBytes));
  std::string header(static_cast<size_t>(header_size), '\0');
  if (!file.stream_->read(header.data(), static_cast<std::streamsize>(header_size)))
    fail(path, "не удалось прочитать заголовок");
  file.data_start_ = 8 + header_size;
  const uint64_t data_size = file_size - file.data_start_;

  // The JSON library keeps the last of repeated keys; a tensor named twice must not slip through
  // as whichever came last.
  std::set<std::string> seen;
  std::string repeated;
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(
        header, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string() &&
              !seen.insert(parsed.get<std::string>()).second && repeated.empty())
            repeated = parsed.get<std::string>();
          return true;
        });
  } catch (const std::exception& e) {
    fail(path, std::string("заголовок не JSON: ") + e.what());
  }
  if (!json.is_object()) fail(path, "заголовок не объект JSON");
  if (!repeated.empty()) fail(path, "тензор " + repeated + " описан дважды");

  for (const auto& [name, entry] : json.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) fail(path, "__metadata__ не объект");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) fail(path, "значение __metadata__ «" + key + "» не строка");
        file.metadata_[key] = value.get<std::string>();
      }
      continue;
    }
    if (name.empty()) fail(path, "тензор с пустым именем");
    file.tensors_.push_back(read_entry(path, name, entry, data_size));
  }
  std::sort(file.tensors_.begin(), file.tensors_.end(),
            [](const VariableInfo& a, const VariableInfo& b) {
              return a.offset != b.offset ? a.offset < b.offset : a.num_bytes < b.num_bytes;
            });
  // The buffer is the tensors laid end to end: anything else is a damaged or forged file.
  uint64_t expected = 0;
  for (const VariableInfo& v : file.tensors_) {
    if (v.offset < expected) fail(path, "данные тензора " + v.name + " перекрывают предыдущие");
    if (v.offset > expected) fail(path, "перед данными тензора " + v.name + " есть пропуск");
    expected = v.offset + v.num_bytes;
  }
  if (expected != data_size)
    fail(path, "после данных тензоров лишние " + std::to_string(data_size - expected) + " байт");
  for (size_t i = 0; i < file.tensors_.size(); ++i) file.by_name_[file.tensors_[i].name] = i;
  return file;
}

const VariableInfo* SafetensorsFile::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &tensors_[it->second];
}

void SafetensorsFile::read_range(const VariableInfo& variable, uint64_t byte_offset,
                                 std::span<std::byte> out) const {
  if (byte_offset > variable.num_bytes || out.size() > variable.num_bytes - byte_offset)
    fail(path_, "чтение за пределами данных тензора " + variable.name);
  stream_->clear();
  stream_->seekg(static_cast<std::streamoff>(data_start_ + variable.offset + byte_offset));
  stream_->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!*stream_) fail(path_, "не удалось прочитать данные тензора " + variable.name);
}

void write_safetensors(const std::filesystem::path& path, const std::vector<VariableData>& tensors,
                       const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t offset = 0;
  for (const VariableData& t : tensors) {
    const auto code = std::find_if(std::begin(kDTypes), std::end(kDTypes),
                                   [&](const auto& d) { return d.second == t.dtype; });
    if (code == std::end(kDTypes))
      throw RecognizerError("Тип " + std::string(dtype_name(t.dtype)) +
                            " не пишется в safetensors");
    header[t.name] = {{"dtype", code->first},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + t.data.size()}}};
    offset += t.data.size();
  }
  std::string text = header.dump();
  // The format asks for the data buffer to start 8-byte aligned; spaces pad the header.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::filesystem::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    std::array<char, 8> length{};
    for (size_t i = 0; i < 8; ++i) length[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    out.write(length.data(), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const VariableData& t : tensors)
      out.write(reinterpret_cast<const char*>(t.data.data()),
                static_cast<std::streamsize>(t.data.size()));
    if (!out.flush())
      throw RecognizerError("Не удалось записать файл весов «" +
                            transcriber_core::path_to_utf8(partial) + "».");
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec)
    throw RecognizerError("Не удалось переименовать «" + transcriber_core::path_to_utf8(partial) +
                          "»: " + ec.message());
}

}  // namespace recognizer::model
