#include "model/model_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "param_name.h"
#include "recognizer/recognizer.h"

namespace recognizer::model {
namespace {

using ::testing::HasSubstr;

// Builds model.bin bytes field by field, independently of the library's writer, so that single
// fields can be corrupted.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& str(const std::string& s) {
    u16(static_cast<uint16_t>(s.size() + 1));
    raw(s.data(), s.size());
    return u8(0);
  }
  Bytes& raw(const void* p, size_t n) {
    const auto* c = static_cast<const char*>(p);
    data.append(c, n);
    return *this;
  }
  std::string data;
};

struct Layout {
  std::string bytes;
  size_t version_at = 0, count_at = 0, first_dtype_at = 0, first_nbytes_at = 0, alias_count_at = 0;
};

// Three variables (a float16 matrix, a float32 vector, an int16 scalar) and one alias.
Layout valid_layout() {
  Layout l;
  Bytes b;
  l.version_at = b.data.size();
  b.u32(6).str("WhisperSpec").u32(3);
  l.count_at = b.data.size();
  b.u32(3);
  b.str("a/weight").u8(2).u32(2).u32(3);
  l.first_dtype_at = b.data.size();
  b.u8(4);
  l.first_nbytes_at = b.data.size();
  b.u32(12);
  const uint16_t halves[6] = {0x3C00, 0xC000, 0x3800,
                              0x0000, 0x7BFF, 0x8001};  // 1 -2 .5 0 65504 -tiny
  b.raw(halves, sizeof halves);
  const float floats[2] = {1.5f, -3.25f};
  b.str("b/bias").u8(1).u32(2).u8(0).u32(8).raw(floats, sizeof floats);
  b.str("c/num_heads").u8(0).u8(2).u32(2).u16(12);
  l.alias_count_at = b.data.size();
  b.u32(1).str("d/weight").str("a/weight");
  l.bytes = b.data;
  return l;
}

class ModelFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const auto path = std::filesystem::path(::testing::TempDir()) / ("model_file_" + name + ".bin");
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

TEST_F(ModelFileTest, ReadsIndexValuesAndAliases) {
  const auto path = write(valid_layout().bytes);
  const ModelFile file = ModelFile::open(path);
  EXPECT_EQ(file.binary_version(), 6u);
  EXPECT_EQ(file.spec_name(), "WhisperSpec");
  EXPECT_EQ(file.spec_revision(), 3u);
  ASSERT_EQ(file.variables().size(), 3u);
  const VariableInfo& a = file.get("a/weight");
  EXPECT_EQ(a.shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(a.dtype, DType::float16);
  EXPECT_EQ(file.read_floats(a),
            (std::vector<float>{1.0f, -2.0f, 0.5f, 0.0f, 65504.0f, -5.9604645e-8f}));
  EXPECT_EQ(file.read_floats(file.get("b/bias")), (std::vector<float>{1.5f, -3.25f}));
  EXPECT_EQ(file.read_int(file.get("c/num_heads")), 12);
  EXPECT_TRUE(file.get("c/num_heads").is_scalar());
  EXPECT_EQ(&file.get("d/weight"), &a);
  EXPECT_TRUE(file.is_alias("d/weight"));
  EXPECT_FALSE(file.is_alias("a/weight"));
  EXPECT_EQ(file.find("missing"), nullptr);
  EXPECT_THROW(file.get("missing"), RecognizerError);
}

TEST_F(ModelFileTest, EveryTruncationIsRejectedWithTheFileName) {
  const std::string bytes = valid_layout().bytes;
  for (size_t size = 0; size < bytes.size(); ++size) {
    const auto path = write(bytes.substr(0, size));
    try {
      ModelFile::open(path);
      ADD_FAILURE() << "a file cut to " << size << " bytes was accepted";
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string())) << size;
    }
  }
}

TEST_F(ModelFileTest, MessagesNameNonAsciiFilesInUtf8) {
  const auto folder =
      std::filesystem::path(::testing::TempDir()) / std::filesystem::path(u8"папка_ё");
  std::filesystem::create_directories(folder);
  const auto cut = folder / "model.bin";
  std::ofstream(cut, std::ios::binary) << "\x06";
  const struct {
    std::filesystem::path file;
    const char* message;
  } cases[] = {
      {cut, "» повреждён: файл обрывается на поле «версия формата»"},
      {folder / "absent.bin", "» не найден или не является файлом."},
  };
  for (const auto& c : cases) {
    try {
      ModelFile::open(c.file);
      ADD_FAILURE() << "accepted";
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Файл модели «")) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("папка_ё")) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << e.what();
    }
  }
}

struct Corruption {
  const char* name;
  std::function<void(Layout&)> apply;
  const char* message;
};

void put32(std::string& s, size_t at, uint32_t v) {
  std::memcpy(s.data() + at, &v, 4);
}

class ModelFileCorruptionTest : public ModelFileTest,
                                public ::testing::WithParamInterface<Corruption> {};

TEST_P(ModelFileCorruptionTest, IsRejected) {
  Layout layout = valid_layout();
  GetParam().apply(layout);
  const auto path = write(layout.bytes);
  try {
    ModelFile::open(path);
    FAIL() << "accepted";
  } catch (const RecognizerError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFileCorruptionTest,
    ::testing::Values(
        Corruption{"old_version", [](Layout& l) { put32(l.bytes, l.version_at, 3); },
                   "неподдерживаемая версия формата 3"},
        Corruption{"future_version", [](Layout& l) { put32(l.bytes, l.version_at, 7); },
                   "неподдерживаемая версия формата 7"},
        Corruption{"not_a_model", [](Layout& l) { l.bytes = "PK\x03\x04 this is a zip archive"; },
                   "неподдерживаемая версия формата"},
        Corruption{"absurd_variable_count",
                   [](Layout& l) { put32(l.bytes, l.count_at, 0xFFFFFFFFu); }, "число переменных"},
        Corruption{"unknown_dtype", [](Layout& l) { l.bytes[l.first_dtype_at] = 9; },
                   "неизвестный код типа данных 9"},
        Corruption{"size_not_matching_shape",
                   [](Layout& l) { put32(l.bytes, l.first_nbytes_at, 10); },
                   "переменной a/weight 10 байт"},
        Corruption{"dtype_not_matching_size", [](Layout& l) { l.bytes[l.first_dtype_at] = 0; },
                   "переменной a/weight 12 байт"},
        Corruption{"huge_dimension",
                   [](Layout& l) { put32(l.bytes, l.first_dtype_at - 4, 0x40000000u); },
                   "больше элементов, чем есть в файле"},
        Corruption{"absurd_alias_count",
                   [](Layout& l) { put32(l.bytes, l.alias_count_at, 0x7FFFFFFFu); },
                   "число псевдонимов"},
        Corruption{"alias_to_nothing",
                   [](Layout& l) {
                     l.bytes.resize(l.alias_count_at);
                     l.bytes += Bytes().u32(1).str("x").str("nowhere").data;
                   },
                   "неизвестную переменную nowhere"},
        Corruption{"trailing_bytes", [](Layout& l) { l.bytes += "junk"; }, "лишние байты"},
        Corruption{"duplicate_name",
                   [](Layout& l) {
                     Bytes b;
                     b.u32(6).str("WhisperSpec").u32(3).u32(2);
                     b.str("v").u8(0).u8(1).u32(1).u8(1);
                     b.str("v").u8(0).u8(1).u32(1).u8(2);
                     b.u32(0);
                     l.bytes = b.data;
                   },
                   "встречается дважды"},
        Corruption{"zero_length_name",
                   [](Layout& l) {
                     l.bytes = Bytes().u32(6).str("WhisperSpec").u32(3).u32(1).u16(0).data +
                               std::string(16, '\0');
                   },
                   "пустая строка"}),
    zt::test::NameOfCase());

TEST_F(ModelFileTest, MissingFileIsReported) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "no_such_model.bin";
  EXPECT_THROW(ModelFile::open(path), RecognizerError);
}

TEST_F(ModelFileTest, WriterOutputReadsBackAndRefusesBadInput) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "written_model.bin";
  const std::vector<int8_t> q = {-127, 0, 5, 127};
  const int16_t heads = 4;
  std::vector<VariableData> vars;
  vars.push_back({"z/weight", {2, 2}, DType::int8, {}});
  vars.back().data.assign(reinterpret_cast<const std::byte*>(q.data()),
                          reinterpret_cast<const std::byte*>(q.data()) + q.size());
  vars.push_back({"a/num_heads", {}, DType::int16, {}});
  vars.back().data.assign(reinterpret_cast<const std::byte*>(&heads),
                          reinterpret_cast<const std::byte*>(&heads) + 2);
  write_model_file(path, "WhisperSpec", 3, vars, {{"y/weight", "z/weight"}});
  const ModelFile file = ModelFile::open(path);
  EXPECT_EQ(file.variables()[0].name, "a/num_heads");  // name order
  EXPECT_EQ(file.read_int(file.get("a/num_heads")), 4);
  EXPECT_EQ(file.read_floats(file.get("y/weight")), (std::vector<float>{-127, 0, 5, 127}));

  vars[0].data.pop_back();
  EXPECT_THROW(write_model_file(path, "WhisperSpec", 3, vars, {}), RecognizerError);
  // The earlier good file is untouched by the failed write.
  EXPECT_NO_THROW(ModelFile::open(path));
}

// A scalar stored as a float is an integer only when it is a whole number the conversion can take.
TEST_F(ModelFileTest, FloatScalarsReadAsIntegersOnlyWhenWholeAndInRange) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "float_scalars.bin";
  const struct {
    const char* name;
    float value;
    bool valid;
  } cases[] = {{"a", 12.0f, true},
               {"b", -3.0f, true},
               {"c", 2.5f, false},
               {"d", 1e30f, false},
               {"e", -1e30f, false},
               {"f", std::nanf(""), false},
               {"g", std::numeric_limits<float>::infinity(), false}};
  std::vector<VariableData> vars;
  for (const auto& c : cases) {
    vars.push_back({c.name, {}, DType::float32, {}});
    vars.back().data.assign(reinterpret_cast<const std::byte*>(&c.value),
                            reinterpret_cast<const std::byte*>(&c.value) + sizeof c.value);
  }
  write_model_file(path, "WhisperSpec", 3, vars, {});
  const ModelFile file = ModelFile::open(path);
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_EQ(file.read_int(file.get(c.name)), static_cast<int64_t>(c.value)) << c.name;
    } else {
      EXPECT_THROW(file.read_int(file.get(c.name)), RecognizerError) << c.name;
    }
  }
}

}  // namespace
}  // namespace recognizer::model
