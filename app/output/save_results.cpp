#include <QStringList>

#include "app/output/result_files.h"
#include "app/recognition/constants.h"
#include "app/window/transcriber_app.h"
#include "transcriber_core/utf8_path.h"

namespace app {

// A failed write is not caught here: it ends the command at that file, and the command wrapper
// reports it (error box and error stream). Files written before it stay, later ones are not
// written, and the transcript and the window stay as they were.
void TranscriberApp::_save_results() {
  const QString title = QString::fromUtf8(APP_NAME.data(), APP_NAME.size());
  if (segments.empty() || !source_path) {
    dialogs().error(title, QStringLiteral("Сначала выполните распознавание."));
    return;
  }
  const std::optional<QString> folder =
      dialogs().choose_folder(QStringLiteral("Выберите папку для готового текста"));
  if (!folder || folder->isEmpty()) return;

  write_result_files(transcriber_core::path_from_utf8(folder->toStdString()), *source_path,
                     segments, native_line_end());

  QStringList lines{QStringLiteral("Готово. Сохранены три файла:")};
  for (const std::string& name : result_file_names(*source_path)) {
    lines << QString::fromStdString(name);
  }
  dialogs().info(title, lines.join(QLatin1Char('\n')));
}

}  // namespace app
