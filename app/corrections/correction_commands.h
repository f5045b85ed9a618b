#pragma once
// The two commands that grow and prune the correction dictionary from the window. No window
// here: the user is asked through CorrectionDialogs, and what the window should show afterwards
// comes back to the caller.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/corrections/correction_dictionary.h"
#include "transcriber_core/transcript.h"

namespace app {

// The correction commands' questions and messages to the user. Texts are UTF-8.
class CorrectionDialogs {
 public:
  virtual ~CorrectionDialogs() = default;
  // A one-line text input starting with `initial`; nothing when cancelled.
  virtual std::optional<std::string> get_text(const std::string& title, const std::string& prompt,
                                              const std::string& initial) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
};

// "СЛОВАРЬ: " followed by the number of entries: the caption of the dictionary button.
std::string dictionary_caption(std::size_t entries);

// A correction that was stored and applied.
struct AppliedCorrection {
  std::string transcript_text;  // the plain transcript of the corrected segments
  std::string status;           // the status line that confirms it
};

// Asks what `selection` (the preview's selected text) should become, stores the pair in
// `dictionary`, saves it to `dictionary_file` and replaces it in every segment. Nothing when the
// command stopped early, after telling the user why (or after a cancelled question). A failed
// dictionary write is not caught: it ends the command with the change kept in memory and the
// segments untouched.
std::optional<AppliedCorrection> remember_correction(
    const std::string& selection, CorrectionDictionary& dictionary,
    const std::filesystem::path& dictionary_file,
    std::vector<transcriber_core::TranscriptSegment>& segments, CorrectionDialogs& dialogs);

// Removes `key` (the dictionary window's selection) and saves the dictionary. False when nothing
// was selected or the key is gone already (another dictionary window removed it): then nothing
// changes. A failed write is not caught.
bool forget_correction(const std::optional<std::string>& key, CorrectionDictionary& dictionary,
                       const std::filesystem::path& dictionary_file);

}  // namespace app
