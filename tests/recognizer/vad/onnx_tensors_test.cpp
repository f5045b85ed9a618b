#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx_writer.h"
#include "recognizer/recognizer.h"
#include "vad/onnx_tensors.h"

namespace recognizer::vad {
namespace {

namespace onnx = zt::test::onnx;
using onnx::FloatForm;

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(OnnxTensors, ReadsInitializersAndConstantsInEveryStoredForm) {
  const std::vector<float> six = {1.5f, -2.0f, 0.0f, 3.25f, -0.125f, 1e-30f};
  const std::string file = onnx::model(
      {onnx::tensor("raw", {2, 3}, six, FloatForm::raw),
       onnx::tensor("packed", {3, 2}, six, FloatForm::packed, false),
       onnx::tensor("single", {6}, six, FloatForm::single), onnx::tensor("scalar", {}, {7.0f}),
       onnx::tensor("empty", {0, 4}, {}), onnx::int64_tensor("pads", {0, 128, 0, 128})},
      {onnx::node("Relu", {"x"}, "y"),
       onnx::node("Constant", {}, "constant",
                  {onnx::bytes_field(1, "value") + onnx::varint_field(20, 4) +
                   onnx::bytes_field(5, onnx::tensor("", {2}, {4.0f, 5.0f}))}),
       // Another attribute of a Constant (a sparse value, say) is not a tensor we read.
       onnx::node("Constant", {}, "sparse",
                  {onnx::bytes_field(1, "sparse_value") + onnx::bytes_field(22, "")})});
  const auto tensors = read_onnx_tensors(bytes_of(file));

  ASSERT_EQ(tensors.size(), 7u);
  for (const char* name : {"raw", "packed", "single"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tensors.at(name).data_type, 1);
    EXPECT_EQ(tensors.at(name).floats, six);
  }
  EXPECT_EQ(tensors.at("raw").dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(tensors.at("packed").dims, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(tensors.at("scalar").dims, std::vector<int64_t>{});
  EXPECT_EQ(tensors.at("scalar").floats, std::vector<float>{7.0f});
  EXPECT_TRUE(tensors.at("empty").floats.empty());
  EXPECT_EQ(tensors.at("pads").data_type, 7);
  EXPECT_EQ(tensors.at("pads").dims, std::vector<int64_t>{4});
  EXPECT_EQ(tensors.at("constant").floats, (std::vector<float>{4.0f, 5.0f}));
}

// Each case is a well-formed model with one thing spoiled.
struct Damage {
  const char* name;
  std::string file;
};

TEST(OnnxTensors, RefusesDamagedFiles) {
  const std::string good = onnx::tensor("w", {2}, {1.0f, 2.0f});
  const std::string model_header = onnx::varint_field(1, 8);
  const auto with_graph = [&](const std::string& graph) {
    return model_header + onnx::bytes_field(7, graph);
  };
  const std::vector<Damage> cases = {
      {"no graph", model_header},
      {"two graphs", onnx::model({good}) + onnx::bytes_field(7, onnx::bytes_field(5, good))},
      {"a length beyond the end", model_header + onnx::key(7, 2) + onnx::varint(1000) + "abc"},
      {"a number of eleven bytes",
       model_header + onnx::key(1, 0) + std::string(10, '\xFF') + "\x01"},
      {"a number cut off", model_header + onnx::key(1, 0) + "\x80\x80"},
      {"a group field", model_header + onnx::key(9, 3)},
      {"field number zero", onnx::key(0, 0) + onnx::varint(1) + onnx::model({good})},
      {"an invalid wire type", model_header + onnx::key(9, 7)},
      {"a fixed field cut off", model_header + onnx::key(9, 5) + "\x01\x02"},
      {"fewer values than the shape", onnx::model({onnx::tensor("w", {3}, {1.0f, 2.0f})})},
      {"more values than the shape",
       onnx::model({onnx::tensor("w", {1}, {1.0f, 2.0f}, FloatForm::single)})},
      {"raw data not whole numbers",
       with_graph(
           onnx::bytes_field(5, onnx::bytes_field(1, onnx::varint(1)) + onnx::varint_field(2, 1) +
                                    onnx::bytes_field(9, "abcde") + onnx::bytes_field(8, "w")))},
      {"raw and float data together",
       with_graph(onnx::bytes_field(5, good + onnx::bytes_field(4, onnx::float_bytes({1, 2}))))},
      {"data in an external file",
       with_graph(onnx::bytes_field(5, good + onnx::varint_field(14, 1)))},
      {"a negative dimension",
       with_graph(onnx::bytes_field(5, onnx::varint_field(1, static_cast<uint64_t>(-2)) +
                                           onnx::varint_field(2, 1) + onnx::bytes_field(8, "w")))},
      {"dimensions whose product overflows",
       onnx::model({onnx::tensor("w", {int64_t{1} << 40, int64_t{1} << 40, 16}, {1.0f})})},
      {"two tensors of one name", onnx::model({good, good})},
      {"a tensor without a name", onnx::model({onnx::tensor("", {1}, {1.0f})})},
      {"dimensions of the wrong kind",
       with_graph(onnx::bytes_field(5, onnx::key(1, 5) + onnx::fixed32(3) + good))},
      {"a node that is not a message", with_graph(onnx::varint_field(1, 5))},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_onnx_tensors(bytes_of(c.file));
      ADD_FAILURE() << "accepted";
    } catch (const RecognizerError& e) {
      EXPECT_NE(std::string(e.what()).find("ONNX"), std::string::npos) << e.what();
    }
  }
}

// The graph comes last, so every shorter prefix of the file has lost part of it.
TEST(OnnxTensors, RefusesTheFileCutAnywhere) {
  const std::string file =
      onnx::model({onnx::tensor("w", {2, 2}, {1, 2, 3, 4}), onnx::int64_tensor("i", {1, 2})},
                  {onnx::node("Constant", {}, "c",
                              {onnx::tensor_attribute("value", onnx::tensor("", {1}, {9}))})});
  ASSERT_EQ(read_onnx_tensors(bytes_of(file)).size(), 3u);
  for (std::size_t length = 0; length < file.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(read_onnx_tensors(bytes_of(file.substr(0, length))), RecognizerError);
  }
}

}  // namespace
}  // namespace recognizer::vad
