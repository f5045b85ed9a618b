// What the user's own system sees: the real environment, the real executable's folder and the
// native line ends, end to end through the storage, dictionary and result-file code. The same
// tests run natively and in the Windows build under Wine, where they take the Windows branches.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/corrections/correction_dictionary.h"
#include "app/output/result_files.h"
#include "app/storage/file_io.h"
#include "app/storage/storage_paths.h"
#include "environment.h"
#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"

namespace fs = std::filesystem;
using transcriber_core::path_from_utf8;
using transcriber_core::path_to_utf8;
using transcriber_core::TranscriptSegment;

namespace {

using ScopedVariable = zt::test::ScopedEnvironmentVariable;

std::string read_bytes(const fs::path& file) {
  return app::read_whole_file(file).value_or("");
}

std::string native(const std::string& text) {
  return app::to_line_ends(text, app::native_line_end());
}

}  // namespace

TEST(NativePlatformTest, LineEndsAreTheSystemsOwn) {
#ifdef _WIN32
  EXPECT_EQ(app::native_line_end(), app::LineEnd::crlf);
#else
  EXPECT_EQ(app::native_line_end(), app::LineEnd::lf);
#endif
}

TEST(NativePlatformTest, DataFolderFollowsTheRealEnvironment) {
  app::test::TempFolder folder;
  const fs::path profile = folder.path() / path_from_utf8("Профиль пользователя");
  const fs::path local = folder.path() / path_from_utf8("Локальные данные");
  fs::create_directories(profile);
#ifdef _WIN32
  ScopedVariable home("USERPROFILE", path_to_utf8(profile));
  {
    ScopedVariable app_data("LOCALAPPDATA", path_to_utf8(local));
    EXPECT_EQ(app::app_data_dir(), local / "ZOLTIV-Transcriber");
  }
  // An empty LOCALAPPDATA falls back to the home folder itself, with no subfolder added.
  ScopedVariable empty("LOCALAPPDATA", "");
  EXPECT_EQ(app::app_data_dir(), profile / "ZOLTIV-Transcriber");
#else
  ScopedVariable home("HOME", path_to_utf8(profile));
  const fs::path root = app::current_platform() == app::Platform::macos
                            ? profile / "Library" / "Application Support"
                            : profile / ".local" / "share";
  EXPECT_EQ(app::app_data_dir(), root / "ZOLTIV-Transcriber");
#endif
  EXPECT_TRUE(fs::is_directory(app::model_cache_dir()));
}

TEST(NativePlatformTest, PortableModelBesideTheRunningExecutableIsFound) {
  const fs::path exe_dir = fs::canonical(app::executable_path()).parent_path();
  const fs::path models = exe_dir / "models";
  const fs::path model = models / "faster-whisper-small";
  ASSERT_FALSE(fs::exists(models)) << "a models folder is already beside the test executable";
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{models};

  fs::create_directories(model);
  EXPECT_EQ(app::portable_model_dir(), std::nullopt);  // empty folder: not a model
  for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"}) {
    app::write_file_atomically(model / name, "x");
  }
  const auto found = app::portable_model_dir();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::equivalent(*found, model));
}

TEST(NativePlatformTest, DictionaryFileUsesNativeLineEndsAndReadsBack) {
  app::test::TempFolder folder;
  const fs::path file = folder.path() / path_from_utf8("Мои данные") / "dictionary.json";
  fs::create_directories(file.parent_path());
  app::CorrectionDictionary dictionary;
  dictionary.store("тренскрипция", "транскрипция");
  dictionary.store("a \"b\"", "c\\d");
  app::save_dictionary(dictionary, file);
  EXPECT_EQ(read_bytes(file),
            native("{\n  \"тренскрипция\": \"транскрипция\",\n  \"a \\\"b\\\"\": \"c\\\\d\"\n}"));

  // Replacing the file keeps one file and no temporary beside it.
  dictionary.store("ещё", "ещё раз");
  app::save_dictionary(dictionary, file);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(app::load_dictionary(file).entries(), dictionary.entries());
}

TEST(NativePlatformTest, ResultFilesForACyrillicSourceWithSpaces) {
  app::test::TempFolder folder;
  const fs::path target = folder.path() / path_from_utf8("Готовые тексты");
  fs::create_directories(target);
  const fs::path source = folder.path() / path_from_utf8("Лекция № 1: итоги.mp4");
  const std::vector<TranscriptSegment> segments = {{0.0, 1.5, " Привет"}, {1.5, 3.25, "мир "}};

  const auto written = app::write_result_files(target, source, segments, app::native_line_end());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].filename(), path_from_utf8("Лекция № 1_ итоги_текст.txt"));
  EXPECT_EQ(written[1].filename(), path_from_utf8("Лекция № 1_ итоги_с_таймкодами.txt"));
  EXPECT_EQ(written[2].filename(), path_from_utf8("Лекция № 1_ итоги.srt"));
  EXPECT_EQ(read_bytes(written[0]), native("Привет\nмир\n"));
  EXPECT_EQ(read_bytes(written[1]), native("[00:00:00:000] Привет\n[00:00:01:500] мир\n"));
  EXPECT_EQ(read_bytes(written[2]),
            native("1\n00:00:00,000 --> 00:00:01,500\nПривет\n\n2\n00:00:01,500 --> "
                   "00:00:03,250\nмир\n"));
}
