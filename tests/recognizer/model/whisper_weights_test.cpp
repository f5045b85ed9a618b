#include "model/whisper_weights.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "model/half.h"
#include "model/quantize.h"
#include "param_name.h"
#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"

namespace recognizer::model {
namespace {

using test_model::StorageType;
using ::testing::HasSubstr;

// Generated once per storage type and shared by the tests (same seed for all three).
const std::filesystem::path& model_dir(StorageType storage) {
  static std::map<StorageType, std::filesystem::path> dirs;
  auto& dir = dirs[storage];
  if (dir.empty()) {
    const char* names[] = {"float16", "float32", "int8"};
    dir = std::filesystem::path(::testing::TempDir()) /
          (std::string("whisper_weights_") + names[static_cast<int>(storage)]);
    std::filesystem::remove_all(dir);
    test_model::TestModelOptions options;
    options.dtype = storage;
    options.seed = 7;
    test_model::write_test_model(dir, options);
  }
  return dir;
}

WhisperWeights load(StorageType storage, ComputeType compute) {
  return load_whisper_weights(ModelFile::open(model_dir(storage) / "model.bin"), compute);
}

struct Combination {
  StorageType storage;
  ComputeType compute;
};

class WeightsRoundTrip : public ::testing::TestWithParam<Combination> {};

TEST_P(WeightsRoundTrip, StructureFollowsTheFile) {
  const WhisperWeights w = load(GetParam().storage, GetParam().compute);
  const WhisperDims& d = w.dims;
  EXPECT_EQ(d.n_mels, 80);
  EXPECT_EQ(d.n_audio_ctx, 1500);
  EXPECT_EQ(d.n_text_ctx, 448);
  EXPECT_EQ(d.n_vocab, 51865);
  EXPECT_EQ(d.d_model, 64);
  EXPECT_EQ(d.ffn_dim, 256);
  EXPECT_EQ(d.encoder_layers, 2);
  EXPECT_EQ(d.decoder_layers, 2);
  EXPECT_EQ(d.encoder_heads, 2);
  EXPECT_EQ(d.decoder_heads, 2);
  ASSERT_EQ(w.encoder_layers.size(), 2u);
  ASSERT_EQ(w.decoder_layers.size(), 2u);

  const bool int8 = GetParam().compute == ComputeType::int8;
  const auto check_dense = [&](const DenseWeights& dense, int64_t out, int64_t in, bool bias) {
    EXPECT_EQ(dense.out_features, out);
    EXPECT_EQ(dense.in_features, in);
    EXPECT_EQ(dense.quantized(), int8);
    EXPECT_EQ(dense.qweight.size(), int8 ? size_t(out * in) : 0u);
    EXPECT_EQ(dense.scale.size(), int8 ? size_t(out) : 0u);
    EXPECT_EQ(dense.weight.size(), int8 ? 0u : size_t(out * in));
    EXPECT_EQ(dense.bias.size(), bias ? size_t(out) : 0u);
  };
  const auto& dec = w.decoder_layers[1];
  check_dense(dec.self_attention.qkv, 192, 64, true);
  check_dense(dec.self_attention.out, 64, 64, true);
  check_dense(dec.cross_attention.query, 64, 64, true);
  check_dense(dec.cross_attention.kv, 128, 64, true);
  check_dense(dec.cross_attention.out, 64, 64, true);
  check_dense(dec.ffn.fc1, 256, 64, true);
  check_dense(dec.ffn.fc2, 64, 256, true);
  check_dense(w.encoder_layers[0].self_attention.qkv, 192, 64, true);
  check_dense(w.token_embedding, 51865, 64, false);
  EXPECT_EQ(&w.output_projection(), &w.token_embedding);

  // The key parts of the fused biases are the zeros the converter stores.
  const auto& qkv_bias = w.encoder_layers[1].self_attention.qkv.bias;
  EXPECT_TRUE(
      std::all_of(qkv_bias.begin() + 64, qkv_bias.begin() + 128, [](float b) { return b == 0; }));
  EXPECT_TRUE(std::any_of(qkv_bias.begin(), qkv_bias.begin() + 64, [](float b) { return b != 0; }));
  const auto& kv_bias = dec.cross_attention.kv.bias;
  EXPECT_TRUE(std::all_of(kv_bias.begin(), kv_bias.begin() + 64, [](float b) { return b == 0; }));

  EXPECT_EQ(w.conv1.weight.size(), 64u * 80 * 3);
  EXPECT_EQ(w.conv1.kernel_size, 3);
  EXPECT_EQ(w.conv2.weight.size(), 64u * 64 * 3);
  EXPECT_EQ(w.encoder_positions.size(), 1500u * 64);
  EXPECT_EQ(w.decoder_positions.size(), 448u * 64);
  EXPECT_EQ(w.encoder_norm.gamma.size(), 64u);
  EXPECT_EQ(w.decoder_layers[0].ffn.layer_norm.beta.size(), 64u);
  // Whisper's sinusoids: position 0 is sin 0 = 0 then cos 0 = 1.
  EXPECT_EQ(w.encoder_positions[0], 0.0f);
  EXPECT_EQ(w.encoder_positions[32], 1.0f);
}

std::string combination_name(const ::testing::TestParamInfo<Combination>& info) {
  const char* storage[] = {"float16", "float32", "int8"};
  return std::string(storage[static_cast<int>(info.param.storage)]) + "_file_as_" +
         (info.param.compute == ComputeType::int8 ? "int8" : "float32");
}

INSTANTIATE_TEST_SUITE_P(All, WeightsRoundTrip,
                         ::testing::Values(Combination{StorageType::float16, ComputeType::int8},
                                           Combination{StorageType::float16, ComputeType::float32},
                                           Combination{StorageType::float32, ComputeType::int8},
                                           Combination{StorageType::float32, ComputeType::float32},
                                           Combination{StorageType::int8, ComputeType::int8},
                                           Combination{StorageType::int8, ComputeType::float32}),
                         combination_name);

TEST(WeightsValues, Float16FileHoldsTheRoundedFloat32Values) {
  const WhisperWeights f32 = load(StorageType::float32, ComputeType::float32);
  const WhisperWeights f16 = load(StorageType::float16, ComputeType::float32);
  const auto same_after_rounding = [](const std::vector<float>& exact,
                                      const std::vector<float>& rounded) {
    ASSERT_EQ(exact.size(), rounded.size());
    for (size_t i = 0; i < exact.size(); ++i) {
      ASSERT_EQ(half_to_float(float_to_half(exact[i])), rounded[i]) << i;
    }
  };
  same_after_rounding(f32.token_embedding.weight, f16.token_embedding.weight);
  same_after_rounding(f32.decoder_layers[1].ffn.fc2.weight, f16.decoder_layers[1].ffn.fc2.weight);
  same_after_rounding(f32.decoder_positions, f16.decoder_positions);
  same_after_rounding(f32.conv2.weight, f16.conv2.weight);
  same_after_rounding(f32.encoder_layers[0].self_attention.layer_norm.gamma,
                      f16.encoder_layers[0].self_attention.layer_norm.gamma);
}

// Every row, including the embedding's 51,865 (read in several chunks), is quantized from the
// float values with the per-row formula.
TEST(WeightsValues, Int8ComputeQuantizesEveryRowOfTheFloatValues) {
  const WhisperWeights f = load(StorageType::float16, ComputeType::float32);
  const WhisperWeights q = load(StorageType::float16, ComputeType::int8);
  const auto check = [](const DenseWeights& exact, const DenseWeights& quant) {
    const size_t cols = static_cast<size_t>(exact.in_features);
    std::vector<int8_t> expected(cols);
    for (size_t r = 0; r < static_cast<size_t>(exact.out_features); ++r) {
      const float scale =
          quantize_row_s8(std::span(exact.weight).subspan(r * cols, cols), expected);
      ASSERT_EQ(scale, quant.scale[r]) << r;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), quant.qweight.begin() + r * cols))
          << r;
    }
    EXPECT_EQ(exact.bias, quant.bias);
  };
  check(f.token_embedding, q.token_embedding);
  check(f.decoder_layers[0].cross_attention.kv, q.decoder_layers[0].cross_attention.kv);
  check(f.encoder_layers[1].ffn.fc2, q.encoder_layers[1].ffn.fc2);
  // Convolutions stay float32 under int8 compute.
  EXPECT_EQ(f.conv1.weight, q.conv1.weight);
}

TEST(WeightsValues, Int8FileIsTakenAsStoredAndDequantizedForFloat32) {
  const ModelFile file = ModelFile::open(model_dir(StorageType::int8) / "model.bin");
  const VariableInfo& stored = file.get("decoder/layer_1/ffn/linear_0/weight");
  ASSERT_EQ(stored.dtype, DType::int8);
  const std::vector<std::byte> bytes = file.read_bytes(stored);
  const std::vector<float> scales =
      file.read_floats(file.get("decoder/layer_1/ffn/linear_0/weight_scale"));

  const WhisperWeights q = load_whisper_weights(file, ComputeType::int8);
  const DenseWeights& fc1 = q.decoder_layers[1].ffn.fc1;
  ASSERT_EQ(fc1.qweight.size(), bytes.size());
  EXPECT_EQ(std::memcmp(fc1.qweight.data(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(fc1.scale, scales);

  const WhisperWeights f = load_whisper_weights(file, ComputeType::float32);
  const DenseWeights& fc1f = f.decoder_layers[1].ffn.fc1;
  for (size_t i = 0; i < fc1f.weight.size(); i += 97) {
    EXPECT_FLOAT_EQ(fc1f.weight[i], static_cast<float>(fc1.qweight[i]) / fc1.scale[i / 64]);
  }
}

// ---- rejected models ----

using Mutation = std::function<void(std::vector<VariableData>&, std::string&, uint32_t&)>;

std::filesystem::path rewritten(const std::string& name, const Mutation& mutate) {
  const ModelFile source = ModelFile::open(model_dir(StorageType::float16) / "model.bin");
  std::vector<VariableData> vars;
  for (const auto& v : source.variables()) {
    vars.push_back({v.name, v.shape, v.dtype, source.read_bytes(v)});
  }
  std::string spec = source.spec_name();
  uint32_t revision = source.spec_revision();
  mutate(vars, spec, revision);
  const auto path = std::filesystem::path(::testing::TempDir()) / ("mutated_" + name + ".bin");
  write_model_file(path, spec, revision, vars, source.aliases());
  return path;
}

VariableData& var(std::vector<VariableData>& vars, const std::string& name) {
  for (auto& v : vars) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("test model lacks " + name);
}

struct BadModel {
  const char* name;
  Mutation mutate;
  const char* message;
};

class RejectedModel : public ::testing::TestWithParam<BadModel> {};

TEST_P(RejectedModel, ThrowsANamedError) {
  const auto path = rewritten(GetParam().name, GetParam().mutate);
  try {
    load_whisper_weights(ModelFile::open(path), ComputeType::int8);
    FAIL() << "accepted";
  } catch (const RecognizerError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
    EXPECT_THAT(e.what(), HasSubstr(path.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedModel,
    ::testing::Values(
        BadModel{"other_spec",
                 [](auto&, std::string& spec, uint32_t&) { spec = "TransformerSpec"; },
                 "а не WhisperSpec"},
        BadModel{"newer_revision", [](auto&, std::string&, uint32_t& rev) { rev = 4; },
                 "ревизия спецификации 4"},
        BadModel{"missing_variable",
                 [](auto& vars, std::string&, uint32_t&) {
                   std::erase_if(
                       vars, [](const auto& v) { return v.name == "encoder/layer_norm/gamma"; });
                 },
                 "нет переменной encoder/layer_norm/gamma"},
        BadModel{"wrong_shape",
                 [](auto& vars, std::string&, uint32_t&) {
                   auto& v = var(vars, "decoder/layer_1/self_attention/linear_0/weight");
                   v.shape = {191, 64};
                   v.data.resize(191 * 64 * 2);
                 },
                 "форма [191, 64], а нужна [192, 64]"},
        BadModel{"not_gelu",
                 [](auto& vars, std::string&, uint32_t&) {
                   var(vars, "decoder/activation").data[0] = std::byte{1};
                 },
                 "не GELU"},
        BadModel{"nan_weight",
                 [](auto& vars, std::string&, uint32_t&) {
                   auto& v = var(vars, "encoder/layer_0/ffn/linear_1/weight");
                   const uint16_t nan = 0x7E00;
                   std::memcpy(v.data.data() + 2 * 300, &nan, 2);
                 },
                 "в строке 1 содержит бесконечное или неопределённое значение"},
        BadModel{"int8_without_scale",
                 [](auto& vars, std::string&, uint32_t&) {
                   auto& v = var(vars, "encoder/layer_0/ffn/linear_1/weight");
                   v.dtype = DType::int8;
                   v.data.resize(v.data.size() / 2);
                 },
                 "нет масштаба"},
        BadModel{
            "zero_scale",
            [](auto& vars, std::string&, uint32_t&) {
              auto& v = var(vars, "encoder/layer_0/ffn/linear_1/weight");
              v.dtype = DType::int8;
              v.data.resize(v.data.size() / 2);
              std::vector<float> scales(64, 2.0f);
              scales[5] = 0.0f;
              const auto* p = reinterpret_cast<const std::byte*>(scales.data());
              vars.push_back(
                  {v.name + "_scale", {64}, DType::float32, std::vector<std::byte>(p, p + 256)});
            },
            "в строке 5 не положительное число"},
        BadModel{"heads_not_dividing",
                 [](auto& vars, std::string&, uint32_t&) {
                   var(vars, "encoder/num_heads").data[0] = std::byte{3};
                 },
                 "не кратна числу голов внимания"}),
    zt::test::NameOfCase());

// ---- whole folders ----

std::filesystem::path copy_folder(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("folder_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::copy(model_dir(StorageType::float16), dir);
  return dir;
}

TEST(WhisperFolder, LoadsAConsistentFolder) {
  const WhisperModelFolder m =
      load_whisper_folder(model_dir(StorageType::float16), ComputeType::int8);
  EXPECT_EQ(m.vocabulary.size(), 51865u);
  EXPECT_EQ(m.config.lang_ids.size(), 99u);
  EXPECT_EQ(m.config.alignment_heads, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
  EXPECT_EQ(m.weights.dims.n_vocab, 51865);
}

TEST(WhisperFolder, InconsistentOrIncompleteFoldersAreRejected) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* message;
  } cases[] = {
      {"short_vocabulary",
       [](const auto& dir) { std::ofstream(dir / "vocabulary.txt") << "a\nb\n"; },
       "токенов в словаре 2"},
      {"no_config", [](const auto& dir) { std::filesystem::remove(dir / "config.json"); },
       "config.json"},
      {"no_model", [](const auto& dir) { std::filesystem::remove(dir / "model.bin"); },
       "model.bin"},
      // Not read here, but a folder without it is not a model the engine can load.
      {"no_tokenizer", [](const auto& dir) { std::filesystem::remove(dir / "tokenizer.json"); },
       "нет файлов: tokenizer.json"},
      {"language_outside_vocabulary",
       [](const auto& dir) { std::ofstream(dir / "config.json") << R"({"lang_ids": [60000]})"; },
       "в lang_ids токен 60000"},
      {"alignment_head_outside_the_decoder",
       [](const auto& dir) {
         std::ofstream(dir / "config.json") << R"({"alignment_heads": [[1, 7]]})";
       },
       "голову 7 слоя 1"},
      // The features must have the band count the encoder takes.
      {"preprocessor_with_other_bands",
       [](const auto& dir) {
         std::ofstream(dir / "preprocessor_config.json") << R"({"feature_size": 128})";
       },
       "preprocessor_config.json говорит о 128 мел-полосах, а её веса ждут 80"},
      {"config_with_other_bands",
       [](const auto& dir) { std::ofstream(dir / "config.json") << R"({"num_mel_bins": 128})"; },
       "config.json говорит о 128 мел-полосах"},
      {"preprocessor_with_other_features",
       [](const auto& dir) {
         std::ofstream(dir / "preprocessor_config.json") << R"({"hop_length": 320})";
       },
       "hop_length = 320"},
  };
  for (const auto& c : cases) {
    const auto dir = copy_folder(c.name);
    c.damage(dir);
    try {
      load_whisper_folder(dir, ComputeType::int8);
      ADD_FAILURE() << c.name;
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(ComputeTypeNames, ParseKnownAndRejectOthers) {
  EXPECT_EQ(parse_compute_type("int8"), ComputeType::int8);
  EXPECT_EQ(parse_compute_type("int8_float32"), ComputeType::int8);
  EXPECT_EQ(parse_compute_type("float32"), ComputeType::float32);
  EXPECT_THROW(parse_compute_type("float16"), RecognizerError);
}

// ---- the reference's own files ----

TEST(GoldenModels, TinyRandomIndexMatchesTheManifest) {
  ZT_REQUIRE_GOLDEN(dir);
  std::ifstream in(dir / "models" / "tiny-random_model_manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  const ModelFile file = ModelFile::open(dir / "models" / "tiny-random" / "model.bin");
  EXPECT_EQ(file.binary_version(), manifest["binary_version"].get<uint32_t>());
  EXPECT_EQ(file.spec_name(), manifest["spec_name"].get<std::string>());
  EXPECT_EQ(file.spec_revision(), manifest["spec_revision"].get<uint32_t>());
  ASSERT_EQ(file.variables().size(), manifest["variables"].size());
  for (size_t i = 0; i < file.variables().size(); ++i) {
    const VariableInfo& v = file.variables()[i];
    const auto& m = manifest["variables"][i];
    EXPECT_EQ(v.name, m["name"].get<std::string>());
    EXPECT_EQ(v.shape, m["shape"].get<std::vector<int64_t>>()) << v.name;
    EXPECT_EQ(dtype_name(v.dtype), m["dtype"].get<std::string>()) << v.name;
    EXPECT_EQ(v.offset, m["offset"].get<uint64_t>()) << v.name;
    EXPECT_EQ(v.num_bytes, m["nbytes"].get<uint64_t>()) << v.name;
    if (m.contains("value")) {
      EXPECT_EQ(file.read_int(v), m["value"].get<int64_t>()) << v.name;
    }
  }
  ASSERT_EQ(file.aliases().size(), 1u);
  EXPECT_EQ(file.aliases()[0], (std::pair<std::string, std::string>{"decoder/projection/weight",
                                                                    "decoder/embeddings/weight"}));
}

TEST(GoldenModels, ReferenceFoldersLoadInBothComputeTypes) {
  ZT_REQUIRE_GOLDEN(dir);
  const struct {
    std::filesystem::path folder;
    int d_model, heads, layers;
  } cases[] = {{dir / "models" / "tiny-random", 64, 2, 2},
               {dir / "pipeline" / "models" / "mini-a", 128, 4, 2}};
  for (const auto& c : cases) {
    for (const ComputeType type : {ComputeType::int8, ComputeType::float32}) {
      const WhisperModelFolder m = load_whisper_folder(c.folder, type);
      const WhisperDims& d = m.weights.dims;
      EXPECT_EQ(d.d_model, c.d_model) << c.folder;
      EXPECT_EQ(d.encoder_heads, c.heads);
      EXPECT_EQ(d.decoder_heads, c.heads);
      EXPECT_EQ(d.encoder_layers, c.layers);
      EXPECT_EQ(d.decoder_layers, c.layers);
      EXPECT_EQ(d.n_vocab, 51865);
      EXPECT_EQ(d.n_mels, 80);
      EXPECT_EQ(d.n_audio_ctx, 1500);
      EXPECT_EQ(d.n_text_ctx, 448);
      EXPECT_EQ(d.ffn_dim, 4 * c.d_model);
      EXPECT_EQ(m.weights.token_embedding.quantized(), type == ComputeType::int8);
      EXPECT_EQ(&m.weights.output_projection(), &m.weights.token_embedding);
    }
  }
}

}  // namespace
}  // namespace recognizer::model
