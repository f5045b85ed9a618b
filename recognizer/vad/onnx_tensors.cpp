#include "vad/onnx_tensors.h"

#include <bit>
#include <limits>
#include <optional>

#include "recognizer/recognizer.h"

namespace recognizer::vad {

namespace {

// Field numbers of the onnx.proto messages on the way to the tensors. The reader goes exactly
// model → graph → node → attribute → tensor and never into subgraphs, so the depth of nesting it
// follows is fixed whatever the file holds.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kNodeOutput = 2;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttributeName = 1;
constexpr uint32_t kAttributeTensor = 5;
constexpr uint32_t kTensorDims = 1;
constexpr uint32_t kTensorDataType = 2;
constexpr uint32_t kTensorFloatData = 4;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorRawData = 9;
constexpr uint32_t kTensorDataLocation = 14;
constexpr uint64_t kExternalLocation = 1;

enum class Wire { varint, fixed64, bytes, fixed32 };

using Bytes = std::span<const uint8_t>;

[[noreturn]] void malformed(const std::string& what) {
  throw RecognizerError("файл не является исправной моделью ONNX: " + what + ".");
}

// Takes one base-128 number off the front of `rest`.
uint64_t take_varint(Bytes& rest) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest.empty()) malformed("число обрывается на конце данных");
    const uint8_t byte = rest.front();
    rest = rest.subspan(1);
    if (shift == 63 && byte > 1) malformed("число длиннее 64 битов");
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  malformed("число длиннее 64 битов");
}

uint64_t take_fixed(Bytes& rest, std::size_t size) {
  if (rest.size() < size) malformed("поле обрывается на конце данных");
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(rest[i]) << (8 * i);
  rest = rest.subspan(size);
  return value;
}

struct Field {
  uint32_t number = 0;
  Wire wire = Wire::varint;
  uint64_t value = 0;  // varint and fixed fields
  Bytes bytes;         // length-delimited fields: a view into the input
};

// The fields of one message in file order. A length-delimited field's length is compared with
// what is left of its message before the field is cut out, so nothing reaches past the input.
class FieldReader {
 public:
  explicit FieldReader(Bytes message) : rest_(message) {}

  std::optional<Field> next() {
    if (rest_.empty()) return std::nullopt;
    const uint64_t key = take_varint(rest_);
    if (key > std::numeric_limits<uint32_t>::max() || (key >> 3) == 0)
      malformed("недопустимый номер поля");
    Field field;
    field.number = static_cast<uint32_t>(key >> 3);
    switch (key & 7) {
      case 0:
        field.wire = Wire::varint;
        field.value = take_varint(rest_);
        break;
      case 1:
        field.wire = Wire::fixed64;
        field.value = take_fixed(rest_, 8);
        break;
      case 2: {
        field.wire = Wire::bytes;
        const uint64_t length = take_varint(rest_);
        if (length > rest_.size()) malformed("длина поля выходит за конец данных");
        field.bytes = rest_.first(static_cast<std::size_t>(length));
        rest_ = rest_.subspan(static_cast<std::size_t>(length));
        break;
      }
      case 5:
        field.wire = Wire::fixed32;
        field.value = take_fixed(rest_, 4);
        break;
      default:
        // Groups (3 and 4) are not used by ONNX; 6 and 7 do not exist.
        malformed("неподдерживаемый тип поля");
    }
    return field;
  }

 private:
  Bytes rest_;
};

void expect_wire(const Field& field, Wire wire) {
  if (field.wire != wire) malformed("поле " + std::to_string(field.number) + " не того вида");
}

std::string text_of(const Field& field) {
  expect_wire(field, Wire::bytes);
  return std::string(field.bytes.begin(), field.bytes.end());
}

float float_at(Bytes bytes, std::size_t index) {
  Bytes at = bytes.subspan(4 * index, 4);
  return std::bit_cast<float>(static_cast<uint32_t>(take_fixed(at, 4)));
}

int64_t dimension(uint64_t value) {
  // Stored as int64: a negative dimension arrives as a huge unsigned value.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    malformed("отрицательная размерность тензора");
  return static_cast<int64_t>(value);
}

// Elements of a tensor of these dimensions, or nothing when there are more than `limit`.
std::optional<uint64_t> element_count(const std::vector<int64_t>& dims, uint64_t limit) {
  uint64_t count = 1;
  for (const int64_t dim : dims) {
    const auto d = static_cast<uint64_t>(dim);
    if (d != 0 && count > limit / d) return std::nullopt;
    count *= d;
  }
  return count <= limit ? std::optional(count) : std::nullopt;
}

struct NamedTensor {
  std::string name;
  OnnxTensor tensor;
};

NamedTensor read_tensor(Bytes message) {
  NamedTensor out;
  std::optional<Bytes> raw;
  bool has_float_data = false;
  FieldReader reader(message);
  while (const auto field = reader.next()) {
    switch (field->number) {
      case kTensorDims:
        if (field->wire == Wire::bytes) {
          for (Bytes run = field->bytes; !run.empty();)
            out.tensor.dims.push_back(dimension(take_varint(run)));
        } else {
          expect_wire(*field, Wire::varint);
          out.tensor.dims.push_back(dimension(field->value));
        }
        break;
      case kTensorDataType:
        expect_wire(*field, Wire::varint);
        if (field->value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
          malformed("недопустимый тип данных тензора");
        out.tensor.data_type = static_cast<int32_t>(field->value);
        break;
      case kTensorFloatData:
        // Packed runs or one value per field; either way every value was read from the input,
        // so what this holds never outgrows the file.
        has_float_data = true;
        if (field->wire == Wire::bytes) {
          if (field->bytes.size() % 4 != 0) malformed("неполное число в данных тензора");
          for (std::size_t i = 0; i < field->bytes.size() / 4; ++i)
            out.tensor.floats.push_back(float_at(field->bytes, i));
        } else {
          expect_wire(*field, Wire::fixed32);
          out.tensor.floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(field->value)));
        }
        break;
      case kTensorName:
        out.name = text_of(*field);
        break;
      case kTensorRawData:
        expect_wire(*field, Wire::bytes);
        raw = field->bytes;
        break;
      case kTensorDataLocation:
        expect_wire(*field, Wire::varint);
        if (field->value == kExternalLocation) malformed("данные тензора во внешнем файле");
        break;
      default:
        break;
    }
  }
  if (out.tensor.data_type != static_cast<int32_t>(OnnxType::float32)) {
    out.tensor.floats.clear();
    return out;
  }
  if (raw && has_float_data) malformed("у тензора «" + out.name + "» два вида данных");
  // Every element takes four bytes of the message, so a larger count cannot be backed by it.
  const auto count = element_count(out.tensor.dims, message.size() / 4);
  const std::size_t stored = raw ? raw->size() / 4 : out.tensor.floats.size();
  if (!count || (raw && raw->size() % 4 != 0) || stored != *count)
    malformed("данные тензора «" + out.name + "» не соответствуют его форме");
  if (raw) {
    out.tensor.floats.resize(stored);
    for (std::size_t i = 0; i < stored; ++i) out.tensor.floats[i] = float_at(*raw, i);
  }
  return out;
}

// A Constant node's value: its first output names the tensor of its "value" attribute.
std::optional<NamedTensor> read_constant(Bytes node) {
  std::optional<std::string> output;
  std::optional<Bytes> value;
  bool constant = false;
  FieldReader reader(node);
  while (const auto field = reader.next()) {
    if (field->number == kNodeOutput && !output) {
      output = text_of(*field);
    } else if (field->number == kNodeOpType) {
      constant = text_of(*field) == "Constant";
    } else if (field->number == kNodeAttribute) {
      expect_wire(*field, Wire::bytes);
      std::string name;
      std::optional<Bytes> tensor;
      FieldReader attribute(field->bytes);
      while (const auto part = attribute.next()) {
        if (part->number == kAttributeName) name = text_of(*part);
        if (part->number == kAttributeTensor) {
          expect_wire(*part, Wire::bytes);
          tensor = part->bytes;
        }
      }
      if (name == "value" && tensor) value = tensor;
    }
  }
  if (!constant || !value) return std::nullopt;
  if (!output) malformed("у константы нет выхода");
  NamedTensor named = read_tensor(*value);
  named.name = *output;
  return named;
}

}  // namespace

std::map<std::string, OnnxTensor> read_onnx_tensors(std::span<const uint8_t> bytes) {
  std::optional<Bytes> graph;
  FieldReader model(bytes);
  while (const auto field = model.next()) {
    if (field->number != kModelGraph) continue;
    expect_wire(*field, Wire::bytes);
    if (graph) malformed("в модели два графа");
    graph = field->bytes;
  }
  if (!graph) malformed("в модели нет графа");

  std::map<std::string, OnnxTensor> tensors;
  const auto keep = [&](NamedTensor named) {
    if (named.name.empty()) malformed("у тензора нет имени");
    if (!tensors.emplace(named.name, std::move(named.tensor)).second)
      malformed("два тензора с именем «" + named.name + "»");
  };
  FieldReader reader(*graph);
  while (const auto field = reader.next()) {
    if (field->number == kGraphInitializer) {
      expect_wire(*field, Wire::bytes);
      keep(read_tensor(field->bytes));
    } else if (field->number == kGraphNode) {
      expect_wire(*field, Wire::bytes);
      if (auto constant = read_constant(field->bytes)) keep(std::move(*constant));
    }
  }
  return tensors;
}

}  // namespace recognizer::vad
