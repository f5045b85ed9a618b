#include "model/model_folder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "param_name.h"

namespace recognizer::model {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  std::vector<const char*> files;        // made as small regular files
  std::vector<const char*> directories;  // made as folders
  std::vector<std::string> missing;
  const char* vocabulary;  // the file name vocabulary_file() picks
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
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFolderFiles,
    ::testing::Values(FolderCase{"text_vocabulary",
                                 {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"},
                                 {},
                                 {},
                                 "vocabulary.txt"},
                      FolderCase{"json_vocabulary",
                                 {"model.bin", "config.json", "tokenizer.json", "vocabulary.json"},
                                 {},
                                 {},
                                 "vocabulary.json"},
                      FolderCase{"both_vocabularies",
                                 {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt",
                                  "vocabulary.json"},
                                 {},
                                 {},
                                 "vocabulary.json"},
                      FolderCase{"vocabulary_json_is_a_folder",
                                 {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"},
                                 {"vocabulary.json"},
                                 {},
                                 "vocabulary.txt"},
                      FolderCase{"no_tokenizer",
                                 {"model.bin", "config.json", "vocabulary.txt",
                                  "preprocessor_config.json"},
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
                                 "vocabulary.txt"}),
    zt::test::NameOfCase());

TEST(ModelFolder, AFolderThatDoesNotExistLacksEverything) {
  const fs::path folder = fs::path(::testing::TempDir()) / "model_folder_absent";
  fs::remove_all(folder);
  EXPECT_EQ(missing_model_files(folder).size(), 4u);
  EXPECT_FALSE(is_complete_model_folder(folder));
}

}  // namespace
}  // namespace recognizer::model
