#pragma once
// The save command: the three result files of the current transcript in a folder the user picks.
// No window here: the user is asked through SaveDialogs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transcriber_core/transcript.h"

namespace app {

// The save command's questions and messages to the user. Texts and paths are UTF-8.
class SaveDialogs {
 public:
  virtual ~SaveDialogs() = default;
  // The choose-folder dialog; nothing when cancelled.
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
};

// Asks for a folder and writes the three files of `segments`, named after `source`, into it,
// then lists them in an information box. A failed write is not caught: it ends the command at
// that file, the files written before it stay and later ones are not written.
void save_results(const std::vector<transcriber_core::TranscriptSegment>& segments,
                  const std::optional<std::filesystem::path>& source, SaveDialogs& dialogs);

}  // namespace app
