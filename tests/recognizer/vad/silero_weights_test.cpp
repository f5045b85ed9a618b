// Which files of the Silero weights are refused.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"
#include "vad/silero_weights.h"
#include "weights_file_fixture.h"

namespace recognizer::vad {
namespace {

namespace fs = std::filesystem;
using app::test::TempFolder;
using zt::test::refusal_message;
using zt::test::write_weights_file;

const std::string kName(kSileroFileName);

TEST(SileroWeightsFile, OnlyThePublishedFileIsAccepted) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* says;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "Не удалось прочитать"},
      {"too short", std::string(100, 'x'), "размер 100 байт"},
      {"the right size, other bytes", std::string(kSileroFileBytes, '\0'), "SHA-256"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / transcriber_core::path_from_utf8("весы") / c.name / kName;
    if (c.content) write_weights_file(file, *c.content);
    const std::string message = refusal_message([&] { load_silero_weights(file); });
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("весы"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace recognizer::vad
