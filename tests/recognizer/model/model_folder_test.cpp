#include "model/model_folder.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "param_name.h"
#include "recognizer/recognizer.h"

namespace recognizer::model {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  std::vector<const char*> files;        // made as small regular files
  std::vector<const char*> directories;  // made as folders
  std::vector<std::string> missing;
  const char* vocabulary;  // the file name vocabulary_file() picks
  std::optional<ModelLayout> layout = ModelLayout::converted;
};

class ModelFolderFiles : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ModelFolderFiles, NamesWhatIsMissing) {
  const FolderCase& c = GetParam();
  const fs::path folder = fs::path(::testing::TempDir()) / ("model_folder_" + std::string(c.name));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* name : c.files) std::ofstream(folder / name) << "x";
  for (const char* name : c.directories) fs::create_directories(folder / name);

  EXPECT_EQ(missing_model_files(folder), c.missing);
  EXPECT_EQ(is_complete_model_folder(folder), c.missing.empty());
  EXPECT_EQ(vocabulary_file(folder), folder / c.vocabulary);
  EXPECT_EQ(model_layout(folder), c.missing.empty() ? c.layout : std::nullopt);
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFolderFiles,
    ::testing::Values(
        FolderCase{"text_vocabulary",
                   {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"},
                   {},
                   {},
                   "vocabulary.txt"},
        FolderCase{"json_vocabulary",
                   {"model.bin", "config.json", "tokenizer.json", "vocabulary.json"},
                   {},
                   {},
                   "vocabulary.json"},
        FolderCase{
            "both_vocabularies",
            {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt", "vocabulary.json"},
            {},
            {},
            "vocabulary.json"},
        FolderCase{"vocabulary_json_is_a_folder",
                   {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"},
                   {"vocabulary.json"},
                   {},
                   "vocabulary.txt"},
        FolderCase{"no_tokenizer",
                   {"model.bin", "config.json", "vocabulary.txt", "preprocessor_config.json"},
                   {},
                   {"tokenizer.json"},
                   "vocabulary.txt"},
        FolderCase{"no_vocabulary",
                   {"model.bin", "config.json", "tokenizer.json"},
                   {},
                   {"vocabulary.txt"},
                   "vocabulary.txt"},
        FolderCase{"weights_are_a_folder",
                   {"config.json", "tokenizer.json", "vocabulary.txt"},
                   {"model.bin"},
                   {"model.bin"},
                   "vocabulary.txt"},
        FolderCase{"empty",
                   {},
                   {},
                   {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"},
                   "vocabulary.txt"},
        FolderCase{"checkpoint",
                   {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"},
                   {},
                   {},
                   "vocabulary.txt",
                   ModelLayout::transformers},
        FolderCase{"checkpoint_without_generation_config",
                   {"config.json", "tokenizer.json", "model.safetensors"},
                   {},
                   {},
                   "vocabulary.txt",
                   ModelLayout::transformers},
        FolderCase{"checkpoint_without_tokenizer",
                   {"config.json", "model.safetensors", "vocab.json"},
                   {},
                   {"tokenizer.json"},
                   "vocabulary.txt"},
        FolderCase{"checkpoint_weights_are_a_folder",
                   {"config.json", "tokenizer.json"},
                   {"model.safetensors"},
                   {"model.bin", "vocabulary.txt"},
                   "vocabulary.txt"},
        FolderCase{
            "both_layouts",
            {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt", "model.safetensors"},
            {},
            {},
            "vocabulary.txt"}),
    zt::test::NameOfCase());

TEST(ModelFolder, AFolderThatDoesNotExistLacksEverything) {
  const fs::path folder = fs::path(::testing::TempDir()) / "model_folder_absent";
  fs::remove_all(folder);
  EXPECT_EQ(missing_model_files(folder).size(), 4u);
  EXPECT_FALSE(is_complete_model_folder(folder));
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("model_folder_" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(ModelFolder, ShardedCheckpointNeedsEveryShardTheIndexNames) {
  const fs::path folder = fresh_folder("sharded");
  write_file(folder / "config.json", "{}");
  write_file(folder / "tokenizer.json", "{}");
  write_file(folder / "model.safetensors.index.json",
             R"({"metadata": {}, "weight_map": {"a": "model-1.safetensors",
                 "b": "parts/model-2.safetensors", "c": "model-1.safetensors"}})");
  EXPECT_EQ(missing_model_files(folder),
            (std::vector<std::string>{"model-1.safetensors", "parts/model-2.safetensors"}));
  write_file(folder / "model-1.safetensors", "x");
  write_file(folder / "parts" / "model-2.safetensors", "x");
  EXPECT_EQ(model_layout(folder), ModelLayout::transformers);
  EXPECT_EQ(safetensors_files(folder),
            (std::vector<fs::path>{folder / "model-1.safetensors",
                                   folder / "parts" / "model-2.safetensors"}));
  fs::remove_all(folder);
}

class ShardNames : public ::testing::TestWithParam<const char*> {};

// A shard name comes from a downloaded file: none of these may ever be opened or fetched.
TEST_P(ShardNames, ThatLeaveTheFolderAreRefusedNamingThem) {
  const std::string name = GetParam();
  const fs::path folder = fresh_folder("bad_shard");
  write_file(folder / "model.safetensors.index.json",
             nlohmann::json{{"weight_map", {{"t", name}}}}.dump());
  try {
    safetensors_shards(folder / "model.safetensors.index.json");
    ADD_FAILURE() << "accepted " << name;
  } catch (const RecognizerError& e) {
    EXPECT_NE(std::string(e.what()).find("«" + name + "»"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("model.safetensors.index.json"), std::string::npos);
  }
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShardNames,
                         ::testing::Values("../model.safetensors", "parts/../../x.safetensors",
                                           "/etc/passwd", "\\\\server\\share\\x",
                                           "..\\x.safetensors", "C:x.safetensors",
                                           "C:/x.safetensors", "a//b.safetensors",
                                           "./model.safetensors", ""));

TEST(ModelFolder, MalformedIndexIsReportedNamingIt) {
  const fs::path folder = fresh_folder("bad_index");
  for (const char* text : {"[", "[]", R"({"weight_map": []})", R"({"weight_map": {"a": 1}})",
                           R"({"weight_map": {}})"}) {
    write_file(folder / "model.safetensors.index.json", text);
    try {
      safetensors_shards(folder / "model.safetensors.index.json");
      ADD_FAILURE() << "accepted " << text;
    } catch (const RecognizerError& e) {
      EXPECT_NE(std::string(e.what()).find("model.safetensors.index.json"), std::string::npos)
          << e.what();
    }
  }
  fs::remove_all(folder);
}

struct DownloadCase {
  const char* name;
  std::vector<std::string> repository;
  std::optional<ModelLayout> layout;
  std::vector<std::string> fetched;
};

class ModelDownloadFiles : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(ModelDownloadFiles, PicksTheLayoutAndItsFiles) {
  const DownloadCase& c = GetParam();
  const auto download = model_download(c.repository);
  ASSERT_EQ(download.has_value(), c.layout.has_value());
  if (!download) return;
  EXPECT_EQ(download->layout, *c.layout);
  EXPECT_EQ(download->files, c.fetched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDownloadFiles,
    ::testing::Values(
        DownloadCase{"converted",
                     {".gitattributes", "README.md", "config.json", "model.bin", "tokenizer.json",
                      "vocabulary.txt", "preprocessor_config.json"},
                     ModelLayout::converted,
                     {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt",
                      "preprocessor_config.json"}},
        DownloadCase{
            "converted_with_both_vocabularies",
            {"config.json", "model.bin", "tokenizer.json", "vocabulary.txt", "vocabulary.json"},
            ModelLayout::converted,
            {"model.bin", "config.json", "tokenizer.json", "vocabulary.json"}},
        DownloadCase{
            "hub_checkpoint",
            {"added_tokens.json", "config.json", "flax_model.msgpack", "generation_config.json",
             "merges.txt", "model.safetensors", "normalizer.json", "preprocessor_config.json",
             "pytorch_model.bin", "special_tokens_map.json", "tf_model.h5", "tokenizer.json",
             "tokenizer_config.json", "vocab.json"},
            ModelLayout::transformers,
            {"config.json", "tokenizer.json", "model.safetensors", "generation_config.json",
             "preprocessor_config.json"}},
        DownloadCase{"sharded_checkpoint",
                     {"config.json", "tokenizer.json", "model.safetensors.index.json",
                      "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"},
                     ModelLayout::transformers,
                     {"config.json", "tokenizer.json", "model.safetensors.index.json"}},
        DownloadCase{"only_pytorch_weights",
                     {"config.json", "tokenizer.json", "pytorch_model.bin"},
                     std::nullopt,
                     {}},
        DownloadCase{"nothing", {}, std::nullopt, {}}),
    zt::test::NameOfCase());

}  // namespace
}  // namespace recognizer::model
