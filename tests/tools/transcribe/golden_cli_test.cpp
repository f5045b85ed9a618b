// The command-line program itself, started as a user starts it, on the reference audio with the
// shared float32 model: its JSON report must hold the reference run's segments. The same test
// runs the Windows build (under Wine on the build machine), so both systems give one transcript.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "environment.h"
#include "golden.h"
#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using transcriber_core::path_to_utf8;

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return nlohmann::json::parse(in);
}

TEST(TranscribeProgram, Float32RussianWithoutVoiceFilterGivesTheReferenceSegments) {
  ZT_REQUIRE_GOLDEN(golden);
  const fs::path pipeline = golden / "pipeline";
  app::test::TempFolder folder;
  // The program's own data folder (dictionary, settings) starts empty, whatever the machine has.
  zt::test::ScopedEnvironmentVariable home("HOME", path_to_utf8(folder.path()));
  zt::test::ScopedEnvironmentVariable local("LOCALAPPDATA", path_to_utf8(folder.path()));
  const fs::path audio = pipeline / "audio" / "audio_a_ru_en_62s.wav";

  ASSERT_EQ(zt::test::run_program(
                ZT_TRANSCRIBE_EXE,
                {"--model", path_to_utf8(pipeline / "models" / "mini-a"), "--compute-type",
                 "float32", "--no-vad", "--language", "ru", "--initial-prompt",
                 "Золтив, транскрибатор, субтитры, Whisper.", "--json", "--output-dir",
                 path_to_utf8(folder.path()), path_to_utf8(audio)}),
            0);

  const nlohmann::json ours = read_json(folder.path() / "audio_a_ru_en_62s.json");
  const nlohmann::json reference = read_json(pipeline / "fw" / "fw_audio_a_float32_ru.json");
  EXPECT_EQ(ours["info"]["language"], "ru");
  const nlohmann::json& segments = ours["segments"];
  const nlohmann::json& expected = reference["segments"];
  ASSERT_EQ(segments.size(), expected.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i + 1));
    EXPECT_NEAR(segments[i]["start"].get<double>(), expected[i]["start"].get<double>(), 1e-9);
    EXPECT_NEAR(segments[i]["end"].get<double>(), expected[i]["end"].get<double>(), 1e-9);
    EXPECT_EQ(segments[i]["text"], expected[i]["text"]);
    EXPECT_EQ(segments[i]["tokens"], expected[i]["tokens"]);
  }
}

}  // namespace
