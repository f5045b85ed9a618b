/*
 * Checks reading of the safetensors format: eight bytes of header length, a JSON header, then the
 * tensor data. One test writes a file with the project's own writer and reads it back in three
 * float types. The others build files by hand, because a damaged header or a false length has to
 * be put on disk as it is. Each refusal must be a RecognizerError, and for the corrupt cases its
 * text must lead to the file and the fault.
 */
#include "model/safetensors.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/half.h"
#include "param_name.h"
#include "recognizer/recognizer.h"

namespace recognizer::model {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file of `header_length` (as stored), `header` and `data_bytes` zero bytes.
fs::path write_raw(const std::string& name, uint64_t header_length, const std::string& header,
                   size_t data_bytes) {
  // The stored length is independent of the real header, which lets a case claim more than the
  // file holds.
  const fs::path path = fs::path(::testing::TempDir()) / ("safetensors_" + name + ".safetensors");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writes the length little-endian by shifting, whatever the byte order of the machine: 300
  // (0x012c) becomes 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((header_length >> (8 * i)) & 0xff));
  out << header << std::string(data_bytes, '\0');
  return path;
}

// For headers whose stored length is true.
fs::path write_header(const std::string& name, const std::string& header, size_t data_bytes) {
  return write_raw(name, header.size(), header, data_bytes);
}

TEST(Safetensors, ReadsWhatWasWrittenInEachFloatType) {
  // Each value is exact in all three formats, so the test can compare without a tolerance. 24576
  // is 1.5 * 2^14, below the largest half value, 65504.
  const std::vector<float> values = {1.0f, -2.5f, 0.15625f, 24576.0f, 0.0f, -0.0078125f};
  std::vector<uint16_t> halves, brains;
  for (const float v : values) {
    halves.push_back(float_to_half(v));
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // bfloat16 is the upper half of a float32: -2.5 is 0xc0200000 and becomes 0xc020.
    brains.push_back(static_cast<uint16_t>(bits >> 16));  // exact for these values
  }
  // Copies the memory of a vector as raw bytes, the form in which the writer takes tensor data.
  const auto bytes = [](const auto& v) {
    const auto b = std::as_bytes(std::span(v));
    return std::vector<std::byte>(b.begin(), b.end());
  };
  const fs::path path = fs::path(::testing::TempDir()) / "safetensors_round_trip.safetensors";
  // The names are not in alphabetical order and the shapes differ, so lookup must go by name. The
  // tensor with a zero dimension has no bytes but must still be listed.
  write_safetensors(path,
                    {{"b.half", {2, 3}, DType::float16, bytes(halves)},
                     {"a.single", {6}, DType::float32, bytes(values)},
                     {"c.brain", {3, 2}, DType::bfloat16, bytes(brains)},
                     {"d.empty", {0, 4}, DType::float32, {}}},
                    {{"format", "pt"}});
  const SafetensorsFile file = SafetensorsFile::open(path);
  EXPECT_EQ(file.metadata().at("format"), "pt");
  ASSERT_EQ(file.tensors().size(), 4u);
  for (const char* name : {"a.single", "b.half", "c.brain"}) {
    SCOPED_TRACE(name);
    const VariableInfo* t = file.find(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->num_elements(), 6);
    // All three stored types must widen to the same floats.
    EXPECT_EQ(file.read_floats(*t), values);
  }
  EXPECT_EQ(file.find("b.half")->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(file.find("d.empty")->num_bytes, 0u);
  // An unknown name gives null, not an exception.
  EXPECT_EQ(file.find("e"), nullptr);
}

// A header and what opening it must report. `data_bytes` zero bytes follow the header, so a case
// can make the data shorter or longer than the offsets say.
struct CorruptCase {
  const char* name;
  uint64_t header_length;  // 0: the header's own length
  std::string header;
  size_t data_bytes;
  std::vector<const char*> message;
};

class CorruptSafetensors : public ::testing::TestWithParam<CorruptCase> {};

// Opening alone must find the fault, before a tensor is read. The file name is required in each
// message, the other parts depend on the case.
TEST_P(CorruptSafetensors, IsRefusedNamingTheFileAndTensor) {
  const CorruptCase& c = GetParam();
  // A stored length of 0 cannot be tested through this table, since 0 stands for the true one.
  const fs::path path = write_raw(c.name, c.header_length ? c.header_length : c.header.size(),
                                  c.header, c.data_bytes);
  try {
    SafetensorsFile::open(path);
    ADD_FAILURE() << "opened";
  } catch (const RecognizerError& e) {
    EXPECT_THAT(e.what(), HasSubstr(path.filename().string()));
    for (const char* part : c.message) EXPECT_THAT(e.what(), HasSubstr(part));
  }
}

// Most limits are checked by arithmetic. The first case claims 2^42 bytes of header in a file of
// 26, so the length must be compared with the file size before memory is taken. Three F16 elements
// need 6 bytes, not 8. In the overflow case 2^32 * 2^32 * 16 wraps to 0 in 64 bits, which would
// agree with the empty range [0, 0] if the product were not checked. Ranges must follow each other
// without overlap or gap and end where the file ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptSafetensors,
    ::testing::Values(
        CorruptCase{"terabyte_header", uint64_t{1} << 42, "{}", 16, {"длиннее файла"}},
        CorruptCase{"header_past_the_end", 100, "{}", 0, {"длиннее файла"}},
        CorruptCase{"huge_header_in_a_huge_file",
                    (uint64_t{100} << 20) + 8,
                    std::string((size_t{100} << 20) + 8, ' '),
                    0,
                    {"не больше"}},
        CorruptCase{"not_json", 0, "{\"a\": ", 0, {"не JSON"}},
        CorruptCase{"not_an_object", 0, "[1, 2]", 0, {"не объект"}},
        CorruptCase{"offsets_past_the_end",
                    0,
                    R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})",
                    8,
                    {"тензора w", "за конец файла"}},
        CorruptCase{"reversed_range",
                    0,
                    R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]}})",
                    8,
                    {"тензора w", "раньше начала"}},
        CorruptCase{"overlapping_ranges",
                    0,
                    R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                        "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})",
                    12,
                    {"тензора b", "перекрывают"}},
        CorruptCase{"hole_between_ranges",
                    0,
                    R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                        "b": {"dtype": "F32", "shape": [1], "data_offsets": [8, 12]}})",
                    12,
                    {"тензора b", "пропуск"}},
        CorruptCase{"bytes_after_the_tensors",
                    0,
                    R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})",
                    12,
                    {"лишние 8 байт"}},
        CorruptCase{"unknown_dtype",
                    0,
                    R"({"w": {"dtype": "Q4", "shape": [1], "data_offsets": [0, 4]}})",
                    4,
                    {"тензора w", "«Q4»"}},
        CorruptCase{"unsupported_dtype",
                    0,
                    R"({"w": {"dtype": "I64", "shape": [1], "data_offsets": [0, 8]}})",
                    8,
                    {"тензора w", "«I64»"}},
        CorruptCase{"shape_and_bytes_disagree",
                    0,
                    R"({"w": {"dtype": "F16", "shape": [3], "data_offsets": [0, 8]}})",
                    8,
                    {"тензора w", "нужно 6"}},
        CorruptCase{"shape_overflowing_64_bits",
                    0,
                    R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296, 16],
                              "data_offsets": [0, 0]}})",
                    0,
                    {"тензора w"}},
        CorruptCase{"negative_dimension",
                    0,
                    R"({"w": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 0]}})",
                    0,
                    {"тензора w", "shape"}},
        CorruptCase{"tensor_named_twice",
                    0,
                    R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                        "w": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                    8,
                    {"тензор w описан дважды"}},
        CorruptCase{
            "metadata_not_text", 0, R"({"__metadata__": {"format": 1}})", 0, {"__metadata__"}}),
    zt::test::NameOfCase());

TEST(Safetensors, AShortFileIsRefused) {
  const fs::path path = fs::path(::testing::TempDir()) / "safetensors_short.safetensors";
  // Three bytes cannot hold even the eight-byte length field.
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_THROW(SafetensorsFile::open(path), RecognizerError);
  // A file that does not exist gives the same exception type, so callers need one handler.
  EXPECT_THROW(SafetensorsFile::open(path.parent_path() / "absent.safetensors"), RecognizerError);
}

TEST(Safetensors, ReadsOutsideATensorAreRefused) {
  const fs::path path =
      write_header("bounds", R"({"w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})", 8);
  const SafetensorsFile file = SafetensorsFile::open(path);
  std::vector<std::byte> out(8);
  // The tensor has 8 bytes; reading 8 from offset 4 would end at 12. The offset alone is within
  // the tensor, so the check must include the size of the buffer.
  EXPECT_THROW(file.read_range(*file.find("w"), 4, out), RecognizerError);
}

}  // namespace
}  // namespace recognizer::model
