#include "model/whisper_config.h"

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "golden.h"
#include "recognizer/recognizer.h"

namespace recognizer::model {
namespace {

using ::testing::HasSubstr;

std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("whisper_config_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WhisperConfig, ReadsTheKeysAndDefaults) {
  const auto dir = fresh_dir("keys");
  write(dir / "config.json",
        R"({"alignment_heads": [[5, 3], [8, 0]], "lang_ids": [50259, 50260],
            "suppress_ids": [1, 2], "suppress_ids_begin": [220, 50257], "unknown": true})");
  const WhisperConfig c = read_whisper_config(dir / "config.json");
  EXPECT_EQ(c.alignment_heads, (std::vector<std::pair<int, int>>{{5, 3}, {8, 0}}));
  EXPECT_EQ(c.lang_ids, (std::vector<int>{50259, 50260}));
  EXPECT_EQ(c.suppress_ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(c.suppress_ids_begin, (std::vector<int>{220, 50257}));
  EXPECT_FLOAT_EQ(c.layer_norm_epsilon, 1e-5f);

  write(dir / "config.json", R"({"layer_norm_epsilon": 1e-6})");
  const WhisperConfig d = read_whisper_config(dir / "config.json");
  EXPECT_TRUE(d.lang_ids.empty());
  EXPECT_FLOAT_EQ(d.layer_norm_epsilon, 1e-6f);
}

TEST(WhisperConfig, BadFilesGiveReadableErrors) {
  const auto dir = fresh_dir("bad");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\"lang_ids\": [50259,", "повреждён"},
      {"[1, 2]", "повреждён"},
      {R"({"lang_ids": "en"})", "повреждён"},
      {R"({"alignment_heads": [[1]]})", "повреждён"},
      // Numbers out of their range are refused before any conversion.
      {R"({"lang_ids": [50259, 1e30]})", "lang_ids: 1e+30"},
      {R"({"lang_ids": [-1]})", "lang_ids: -1"},
      {R"({"suppress_ids": [3.5]})", "suppress_ids: 3.5"},
      {R"({"suppress_ids_begin": [4294967296]})", "suppress_ids_begin: 4294967296"},
      {R"({"lang_ids": 50259})", "lang_ids — не список"},
      {R"({"alignment_heads": [[0, -3]]})", "alignment_heads: -3"},
      {R"({"layer_norm_epsilon": 1e300})", "layer_norm_epsilon"},
      {R"({"layer_norm_epsilon": -1})", "layer_norm_epsilon"},
      {R"({"num_mel_bins": 1e30})", "num_mel_bins"},
  };
  for (const auto& c : cases) {
    write(dir / "config.json", c.text);
    try {
      read_whisper_config(dir / "config.json");
      ADD_FAILURE() << c.text;
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
      EXPECT_THAT(e.what(), HasSubstr("config.json")) << c.text;
    }
  }
  EXPECT_THROW(read_whisper_config(dir / "absent.json"), RecognizerError);
}

TEST(PreprocessorConfig, ReadsTheBandCountAndRefusesOtherFeatures) {
  const auto dir = fresh_dir("preprocessor");
  const auto file = dir / "preprocessor_config.json";
  EXPECT_EQ(read_preprocessor_config(file).feature_size, std::nullopt);  // older folders
  write(file, R"({"chunk_length": 30, "feature_size": 128, "hop_length": 160, "n_fft": 400,
                  "n_samples": 480000, "nb_max_frames": 3000, "padding_value": 0.0,
                  "sampling_rate": 16000})");
  EXPECT_EQ(read_preprocessor_config(file).feature_size, 128);

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"feature_size": 1e30})", "feature_size: 1e+30"},
      {R"({"feature_size": -80})", "feature_size: -80"},
      {R"({"hop_length": 320})", "hop_length = 320"},
      {R"({"sampling_rate": 8000})", "sampling_rate = 8000"},
      {R"({"n_fft": 400.5})", "n_fft: 400.5"},
      {"[80]", "не объект"},
      {"{", "не подходит"},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    try {
      read_preprocessor_config(file);
      ADD_FAILURE() << c.text;
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
      EXPECT_THAT(e.what(), HasSubstr("preprocessor_config.json")) << c.text;
    }
  }
}

TEST(Vocabulary, KeepsEmptyLinesAndStripsCarriageReturnsOnlyWhenAllHaveThem) {
  const auto dir = fresh_dir("vocab");
  write(dir / "vocabulary.txt", "a\n\nb\n");
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a", "", "b"}));
  write(dir / "vocabulary.txt", "a\r\n\r\nb\r\n");
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a", "", "b"}));
  write(dir / "vocabulary.txt", "a\r\nb\nc");
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a\r", "b", "c"}));
  write(dir / "vocabulary.txt", "");
  EXPECT_THROW(read_vocabulary(dir), RecognizerError);
  std::filesystem::remove(dir / "vocabulary.txt");
  EXPECT_THROW(read_vocabulary(dir), RecognizerError);
}

TEST(Vocabulary, PrefersTheJsonListWhenPresent) {
  const auto dir = fresh_dir("vocab_json");
  write(dir / "vocabulary.txt", "x\n");
  write(dir / "vocabulary.json", R"(["a", "", "<|endoftext|>"])");
  EXPECT_EQ(read_vocabulary(dir), (std::vector<std::string>{"a", "", "<|endoftext|>"}));
  write(dir / "vocabulary.json", R"({"a": 1})");
  EXPECT_THROW(read_vocabulary(dir), RecognizerError);
}

TEST(Vocabulary, GoldenMultilingualLayout) {
  ZT_REQUIRE_GOLDEN(dir);
  const auto tokens = read_vocabulary(dir / "models" / "tiny-random");
  ASSERT_EQ(tokens.size(), 51865u);
  EXPECT_EQ(tokens[220], "Ġ");
  EXPECT_EQ(tokens[50256], "");
  EXPECT_EQ(tokens[50257], "<|endoftext|>");
  EXPECT_EQ(tokens[50263], "<|ru|>");
  EXPECT_EQ(tokens[50364], "<|0.00|>");
  EXPECT_EQ(tokens[51864], "<|30.00|>");
  const WhisperConfig c = read_whisper_config(dir / "models" / "tiny-random" / "config.json");
  EXPECT_EQ(c.lang_ids.size(), 99u);
  EXPECT_EQ(c.suppress_ids.size(), 88u);
  EXPECT_EQ(c.suppress_ids_begin, (std::vector<int>{220, 50257}));
}

}  // namespace
}  // namespace recognizer::model
