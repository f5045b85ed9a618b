#include "tools/make-test-model/test_model.h"

#include <fstream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "model/model_file.h"
#include "model/whisper_config.h"
#include "model/whisper_weights.h"

namespace recognizer::test_model {
namespace {

TEST(SyntheticVocabulary, HasTheMultilingualLayout) {
  const auto& tokens = synthetic_vocabulary().tokens;
  ASSERT_EQ(tokens.size(), 51865u);
  const std::pair<int, const char*> expected[] = {{0, "!"},
                                                  {188, "Ā"},
                                                  {198, "Ċ"},
                                                  {220, "Ġ"},
                                                  {255, "Ń"},
                                                  {50256, ""},
                                                  {50257, "<|endoftext|>"},
                                                  {50258, "<|startoftranscript|>"},
                                                  {50259, "<|en|>"},
                                                  {50263, "<|ru|>"},
                                                  {50357, "<|su|>"},
                                                  {50358, "<|translate|>"},
                                                  {50359, "<|transcribe|>"},
                                                  {50360, "<|startoflm|>"},
                                                  {50361, "<|startofprev|>"},
                                                  {50362, "<|nocaptions|>"},
                                                  {50363, "<|notimestamps|>"},
                                                  {50364, "<|0.00|>"},
                                                  {50365, "<|0.02|>"},
                                                  {50414, "<|1.00|>"},
                                                  {51864, "<|30.00|>"}};
  for (const auto& [id, token] : expected) EXPECT_EQ(tokens[id], token) << id;
  std::set<std::string> unique(tokens.begin(), tokens.end());
  EXPECT_EQ(unique.size(), tokens.size());
}

// Merge k joins two earlier tokens into token 256 + k, so ranks and ids agree.
TEST(SyntheticVocabulary, MergesBuildEachTokenFromEarlierOnes) {
  const auto& v = synthetic_vocabulary();
  ASSERT_EQ(v.merges.size(), 50000u);
  std::unordered_map<std::string, size_t> id;
  for (size_t i = 0; i < 50256; ++i) id.emplace(v.tokens[i], i);
  for (size_t k = 0; k < v.merges.size(); ++k) {
    const auto& [a, b] = v.merges[k];
    ASSERT_EQ(v.tokens[256 + k], a + b) << k;
    ASSERT_LT(id.at(a), 256 + k) << k;
    ASSERT_LT(id.at(b), 256 + k) << k;
  }
  // Ordinary words are few tokens: every Cyrillic letter and common word starts are there.
  for (const char* word : {" мир", " Это", " the", "о", "Я"}) {
    EXPECT_TRUE(id.count(to_byte_level(word))) << word;
  }
  EXPECT_EQ(to_byte_level(" Привет"), "ĠÐŁÑĢÐ¸Ð²ÐµÑĤ");
}

std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("test_model_" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(WriteTestModel, TokenizerJsonAgreesWithTheVocabulary) {
  const auto dir = fresh_dir("tokenizer");
  TestModelOptions options;
  options.dims.layers = 1;
  write_test_model(dir, options);
  const auto tokens = model::read_vocabulary(dir);
  ASSERT_EQ(tokens, synthetic_vocabulary().tokens);

  std::ifstream in(dir / "tokenizer.json");
  const nlohmann::json json = nlohmann::json::parse(in);
  const auto& m = json["model"];
  EXPECT_EQ(m["type"], "BPE");
  EXPECT_EQ(json["pre_tokenizer"]["type"], "ByteLevel");
  EXPECT_EQ(json["decoder"]["type"], "ByteLevel");
  ASSERT_EQ(m["vocab"].size(), 50257u);
  for (const auto& [text, id] : m["vocab"].items()) {
    ASSERT_EQ(tokens.at(id.get<size_t>()), text);
  }
  ASSERT_EQ(m["merges"].size(), 50000u);
  EXPECT_EQ(m["merges"][0].get<std::string>(),
            synthetic_vocabulary().merges[0].first + " " + synthetic_vocabulary().merges[0].second);
  ASSERT_EQ(json["added_tokens"].size(), 51865u - 50257u);
  for (const auto& added : json["added_tokens"]) {
    EXPECT_EQ(tokens.at(added["id"].get<size_t>()), added["content"].get<std::string>());
    EXPECT_TRUE(added["special"].get<bool>());
  }

  const model::WhisperConfig config = model::read_whisper_config(dir / "config.json");
  EXPECT_EQ(config.lang_ids.front(), 50259);
  EXPECT_EQ(config.lang_ids.size(), 99u);
  EXPECT_EQ(config.suppress_ids_begin, (std::vector<int>{220, 50257}));
  for (const int id : {50258, 50358, 50359, 50360, 50361, 50362}) {
    EXPECT_NE(std::find(config.suppress_ids.begin(), config.suppress_ids.end(), id),
              config.suppress_ids.end());
  }
  EXPECT_EQ(config.alignment_heads, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
}

TEST(WriteTestModel, SameSeedSameFileOtherSeedOtherWeights) {
  const auto read = [](const std::filesystem::path& dir) {
    std::ifstream in(dir / "model.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TestModelOptions options;
  options.dims = {80, 30, 20, 32, 2, 1, 64};
  const auto a = fresh_dir("seed_a"), b = fresh_dir("seed_b"), c = fresh_dir("seed_c");
  write_test_model(a, options);
  write_test_model(b, options);
  options.seed = 2;
  write_test_model(c, options);
  const std::string first = read(a);
  EXPECT_GT(first.size(), 1000u);
  EXPECT_TRUE(first == read(b));
  EXPECT_EQ(first.size(), read(c).size());
  EXPECT_FALSE(first == read(c));
}

TEST(WriteTestModel, CustomDimsLoadBack) {
  const auto dir = fresh_dir("custom");
  TestModelOptions options;
  options.dims = {40, 100, 50, 96, 3, 3, 200};
  options.dtype = StorageType::int8;
  write_test_model(dir, options);
  const auto m = model::load_whisper_folder(dir, model::ComputeType::int8);
  const auto& d = m.weights.dims;
  EXPECT_EQ(d.n_mels, 40);
  EXPECT_EQ(d.n_audio_ctx, 100);
  EXPECT_EQ(d.n_text_ctx, 50);
  EXPECT_EQ(d.d_model, 96);
  EXPECT_EQ(d.encoder_heads, 3);
  EXPECT_EQ(d.decoder_layers, 3);
  EXPECT_EQ(d.ffn_dim, 200);
}

TEST(WriteTestModel, VocabularyFromAnotherFolderIsCopied) {
  const auto source = fresh_dir("vocab_source");
  std::filesystem::create_directories(source);
  std::vector<std::string> tokens = synthetic_vocabulary().tokens;
  tokens.erase(tokens.begin() + 50263);  // an English-only-sized list: one token fewer
  write_vocabulary_txt(source / "vocabulary.txt", tokens);
  std::ofstream(source / "tokenizer.json") << "{}";
  std::ofstream(source / "config.json") << R"({"lang_ids": [50259], "suppress_ids": [5]})";

  const auto dir = fresh_dir("vocab_copy");
  TestModelOptions options;
  options.dims.layers = 1;
  options.vocab_from = source;
  write_test_model(dir, options);
  const auto m = model::load_whisper_folder(dir, model::ComputeType::float32);
  EXPECT_EQ(m.weights.dims.n_vocab, 51864);
  EXPECT_EQ(m.config.lang_ids, std::vector<int>{50259});
  EXPECT_EQ(m.config.suppress_ids, std::vector<int>{5});
}

int run(const std::vector<std::string>& args) {
  return zt::test::run_program(ZT_MAKE_TEST_MODEL_EXE, args);
}

TEST(MakeTestModelTool, WritesAFolderAndRejectsBadArguments) {
  const auto dir = fresh_dir("cli");
  const std::string out = dir.string();
  EXPECT_EQ(run({"--out", out, "--dims", "custom", "--layers", "1", "--d-model", "32", "--heads",
                 "4", "--dtype", "float32", "--seed", "5"}),
            0);
  const auto file = model::ModelFile::open(dir / "model.bin");
  EXPECT_EQ(file.get("encoder/conv1/weight").dtype, model::DType::float32);
  EXPECT_EQ(file.read_int(file.get("decoder/num_heads")), 4);
  EXPECT_TRUE(std::filesystem::exists(dir / "tokenizer.json"));

  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"--out", out, "--dtype", "float64"}), 2);
  EXPECT_EQ(run({"--out", out, "--layers", "zero"}), 2);
  EXPECT_EQ(run({"--out", out, "--unknown", "1"}), 2);
  EXPECT_EQ(run({"--out", out, "--d-model", "30", "--heads", "4"}), 1);
}

}  // namespace
}  // namespace recognizer::test_model
