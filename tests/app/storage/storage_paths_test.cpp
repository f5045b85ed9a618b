#include "app/storage/storage_paths.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <vector>

#include <gtest/gtest.h>

#include "scoped_data_root.h"
#include "temp_folder.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using transcriber_core::path_from_utf8;

TEST(DataDirRuleTest, PlatformRoots) {
  const fs::path home = path_from_utf8("/home/пользователь");
  const fs::path local = path_from_utf8("C:/Users/Иван/AppData/Local");
  struct Case {
    Platform platform;
    std::optional<fs::path> local_app_data;
    fs::path expected;
  };
  const Case cases[] = {
      {Platform::windows, local, local / "ZOLTIV-Transcriber"},
      {Platform::windows, fs::path(), home / "ZOLTIV-Transcriber"},
      {Platform::windows, std::nullopt, home / "ZOLTIV-Transcriber"},
      {Platform::macos, local, home / "Library" / "Application Support" / "ZOLTIV-Transcriber"},
      {Platform::macos, std::nullopt,
       home / "Library" / "Application Support" / "ZOLTIV-Transcriber"},
      {Platform::other, local, home / ".local" / "share" / "ZOLTIV-Transcriber"},
      {Platform::other, std::nullopt, home / ".local" / "share" / "ZOLTIV-Transcriber"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_dir_for(c.platform, c.local_app_data, home), c.expected);
  }
}

TEST(PortableModelRuleTest, CandidateBesideTheExecutableOrItsBundle) {
  struct Case {
    Platform platform;
    fs::path executable;
    fs::path models;
  };
  const Case cases[] = {
      {Platform::other, "/opt/zt/bin/zoltiv", "/opt/zt/bin/models"},
      {Platform::windows, path_from_utf8("D:/Программы/zt/zt.exe"),
       path_from_utf8("D:/Программы/zt/models")},
      {Platform::macos, "/Applications/Tools/ZT.app/Contents/MacOS/ZT",
       "/Applications/Tools/models"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portable_model_candidate(c.platform, c.executable),
              c.models / "faster-whisper-small");
    EXPECT_EQ(portable_vad_weights_candidate(c.platform, c.executable),
              c.models / "silero_vad_v6.onnx");
  }
}

void put(const fs::path& file) {
  std::ofstream(file, std::ios::binary) << "x";
}

// An executable file in bin/ with a complete model folder beside it.
struct PortableLayout {
  test::TempFolder folder;
  fs::path executable;
  fs::path model;

  PortableLayout() {
    const fs::path bin = folder.path() / path_from_utf8("программа");
    model = bin / "models" / "faster-whisper-small";
    fs::create_directories(model);
    executable = bin / "zt.exe";
    put(executable);
    for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"}) {
      put(model / name);
    }
  }
};

TEST(PortableModelDirTest, CompleteFolderIsFound) {
  PortableLayout layout;
  EXPECT_EQ(find_portable_model_dir(Platform::other, layout.executable),
            fs::canonical(layout.model));
  EXPECT_TRUE(is_complete_model_dir(layout.model));
}

// The folder beside the program takes what the engine loads: a converted folder with either
// vocabulary file, or a hub checkpoint as published.
TEST(PortableModelDirTest, EitherLayoutIsFound) {
  const std::vector<std::vector<const char*>> layouts = {
      {"model.bin", "config.json", "tokenizer.json", "vocabulary.json"},
      {"config.json", "tokenizer.json", "model.safetensors"},
      {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"},
  };
  for (const auto& files : layouts) {
    PortableLayout layout;
    fs::remove_all(layout.model);
    fs::create_directories(layout.model);
    for (const char* name : files) put(layout.model / name);
    EXPECT_EQ(find_portable_model_dir(Platform::other, layout.executable),
              fs::canonical(layout.model))
        << files.back();
  }
}

TEST(PortableModelDirTest, IncompleteFoldersAreIgnored) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& model);
  };
  const Case cases[] = {
      {"missing vocabulary.txt", [](const fs::path& m) { fs::remove(m / "vocabulary.txt"); }},
      {"checkpoint without its weights",
       [](const fs::path& m) {
         fs::remove(m / "model.bin");
         put(m / "generation_config.json");
       }},
      {"model.bin is a folder",
       [](const fs::path& m) {
         fs::remove(m / "model.bin");
         fs::create_directory(m / "model.bin");
       }},
      {"no model folder at all", [](const fs::path& m) { fs::remove_all(m); }},
      {"model folder is a file",
       [](const fs::path& m) {
         fs::remove_all(m);
         put(m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortableLayout layout;
    c.spoil(layout.model);
    EXPECT_EQ(find_portable_model_dir(Platform::other, layout.executable), std::nullopt);
    EXPECT_FALSE(is_complete_model_dir(layout.model));
  }
}

TEST(PortableModelDirTest, MissingExecutableGivesNothing) {
  PortableLayout layout;
  EXPECT_EQ(find_portable_model_dir(Platform::other, layout.executable.parent_path() / "gone"),
            std::nullopt);
}

TEST(PortableModelDirTest, FoundThroughASymbolicLinkToTheExecutable) {
  PortableLayout layout;
  const fs::path elsewhere = layout.folder.path() / "elsewhere";
  fs::create_directory(elsewhere);
  std::error_code error;
  fs::create_symlink(layout.executable, elsewhere / "zt-link", error);
  if (error) GTEST_SKIP() << "symbolic links unavailable here: " << error.message();
  EXPECT_EQ(find_portable_model_dir(Platform::other, elsewhere / "zt-link"),
            fs::canonical(layout.model));
}

TEST(PortableModelDirTest, MacBundleLooksBesideTheBundle) {
  test::TempFolder folder;
  const fs::path macos = folder.path() / "ZT.app" / "Contents" / "MacOS";
  const fs::path model = folder.path() / "models" / "faster-whisper-small";
  fs::create_directories(macos);
  fs::create_directories(model);
  put(macos / "ZT");
  for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"}) {
    put(model / name);
  }
  EXPECT_EQ(find_portable_model_dir(Platform::macos, macos / "ZT"), fs::canonical(model));
  EXPECT_EQ(find_portable_model_dir(Platform::other, macos / "ZT"), std::nullopt);
}

TEST(AppDataDirTest, CreatedOnEveryCallAndReturnedUnchanged) {
  test::TempFolder folder;
  const fs::path root = folder.path() / path_from_utf8("Пользователь");
  zt::test::ScopedDataRoot scoped(root);
  const fs::path expected = data_dir_for(current_platform(), root, root);
  EXPECT_EQ(app_data_dir(), expected);
  EXPECT_EQ(app_data_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(model_cache_dir(), expected / "models");
  EXPECT_TRUE(fs::is_directory(expected / "models"));
  EXPECT_EQ(_dictionary_path(), expected / "dictionary.json");
  EXPECT_EQ(error_log_path(), expected / "last-error.log");
  EXPECT_FALSE(fs::exists(expected / "dictionary.json"));
  EXPECT_FALSE(fs::exists(expected / "last-error.log"));
}

TEST(AppDataDirTest, CreationFailureReachesTheCaller) {
  test::TempFolder folder;
  const fs::path root = folder.path() / "root";
  zt::test::ScopedDataRoot scoped(root);
  const fs::path data = data_dir_for(current_platform(), root, root);
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "a file where the folder belongs";
  EXPECT_THROW(app_data_dir(), fs::filesystem_error);
  EXPECT_THROW(model_cache_dir(), fs::filesystem_error);
  // What the user is told names the folder and the system's reason.
  try {
    app_data_dir();
  } catch (const fs::filesystem_error& failure) {
    EXPECT_EQ(
        folder_failure_text(failure),
        "Не удалось создать папку «" + transcriber_core::path_to_utf8(data) + "»: " +
            transcriber_core::failure_reason(std::make_error_code(std::errc::not_a_directory)));
  }
  EXPECT_EQ(folder_failure_text(std::runtime_error("своё")), "своё");
}

TEST(ExecutablePathTest, NamesThisTestProgram) {
  const fs::path executable = executable_path();
  EXPECT_TRUE(fs::is_regular_file(executable));
  EXPECT_NE(executable.filename().string().find("app_storage_tests"), std::string::npos);
}

TEST(PortableModelDirTest, RealLookupBesideThisTestProgram) {
  const fs::path model = executable_path().parent_path() / "models" / "faster-whisper-small";
  ASSERT_FALSE(fs::exists(model.parent_path())) << "leftover " << model.parent_path();
  EXPECT_EQ(portable_model_dir(), std::nullopt);
  fs::create_directories(model);
  for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"}) {
    put(model / name);
  }
  const std::optional<fs::path> found = portable_model_dir();
  const bool same = found.has_value() && fs::equivalent(*found, model);
  fs::remove_all(model.parent_path());
  EXPECT_TRUE(same) << (found ? found->string() : "nothing found");
}

}  // namespace
}  // namespace app
