// Which files of the Silero weights are refused.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "transcriber_core/utf8_path.h"
#include "vad/silero_weights.h"

namespace recognizer::vad {
namespace {

namespace fs = std::filesystem;
using app::test::TempFolder;

const std::string kName(kSileroFileName);

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const RecognizerError& e) {
    return e.what();
  }
  return "(no failure)";
}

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
    if (c.content) write(file, *c.content);
    const std::string message = message_of([&] { load_silero_weights(file); });
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("весы"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace recognizer::vad
