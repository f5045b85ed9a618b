#include "app/corrections/correction_commands.h"

#include <utility>

#include "transcriber_core/text_rules.h"

namespace app {
namespace {

constexpr std::size_t kLongestCorrection = 120;

}  // namespace

std::string dictionary_caption(std::size_t entries) {
  return "СЛОВАРЬ: " + std::to_string(entries);
}

std::optional<AppliedCorrection> remember_correction(
    const std::string& selection, CorrectionDictionary& dictionary,
    const std::filesystem::path& dictionary_file,
    std::vector<transcriber_core::TranscriptSegment>& segments, CorrectionDialogs& dialogs) {
  const std::string title = "Словарь";
  const std::string wrong = transcriber_core::trim(selection);
  if (wrong.empty()) {
    dialogs.info(title, "Сначала выделите ошибочное слово или короткую фразу в тексте.");
    return std::nullopt;
  }
  if (transcriber_core::code_point_length(wrong) > kLongestCorrection ||
      wrong.find('\n') != std::string::npos) {
    dialogs.error(title, "Выделите одно слово или короткую фразу без переноса строки.");
    return std::nullopt;
  }

  const std::optional<std::string> answer = dialogs.get_text(
      "Запомнить исправление",
      "Заменить везде:\n\n" + wrong + "\n\nна:", dictionary.find(wrong).value_or(std::string()));
  if (!answer) return std::nullopt;
  const std::string correct = transcriber_core::trim(*answer);
  if (correct.empty() || correct == wrong) {
    dialogs.error(title, "Введите отличающийся правильный вариант.");
    return std::nullopt;
  }

  dictionary.store(wrong, correct);
  save_dictionary(dictionary, dictionary_file);

  std::vector<transcriber_core::TranscriptSegment> corrected;
  corrected.reserve(segments.size());
  for (const auto& segment : segments) {
    corrected.push_back(
        {segment.start, segment.end, transcriber_core::replace_all(segment.text, wrong, correct)});
  }
  segments = std::move(corrected);
  return AppliedCorrection{transcriber_core::transcript_text(segments),
                           "Исправление запомнено: «" + wrong + "» → «" + correct + "»."};
}

bool forget_correction(const std::optional<std::string>& key, CorrectionDictionary& dictionary,
                       const std::filesystem::path& dictionary_file) {
  if (!key || !dictionary.remove(*key)) return false;
  save_dictionary(dictionary, dictionary_file);
  return true;
}

}  // namespace app
