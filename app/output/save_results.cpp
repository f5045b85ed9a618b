#include "app/output/save_results.h"

#include "app/output/result_files.h"
#include "app/recognition/constants.h"
#include "transcriber_core/utf8_path.h"

namespace app {

void save_results(const std::vector<transcriber_core::TranscriptSegment>& segments,
                  const std::optional<std::filesystem::path>& source, SaveDialogs& dialogs) {
  const std::string title(APP_NAME);
  if (segments.empty() || !source) {
    dialogs.error(title, "Сначала выполните распознавание.");
    return;
  }
  const std::optional<std::string> folder =
      dialogs.choose_folder("Выберите папку для готового текста");
  if (!folder || folder->empty()) return;

  write_result_files(transcriber_core::path_from_utf8(*folder), *source, segments,
                     native_line_end());

  std::string lines = "Готово. Сохранены три файла:";
  for (const std::string& name : result_file_names(*source)) lines += "\n" + name;
  dialogs.info(title, lines);
}

}  // namespace app
