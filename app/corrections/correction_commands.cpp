#include <QPushButton>

#include "app/corrections/dictionary_window.h"
#include "app/run/run_rules.h"
#include "app/window/transcriber_app.h"
#include "transcriber_core/text_rules.h"

namespace app {
namespace {

constexpr std::size_t kLongestCorrection = 120;

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString dictionary_caption(std::size_t entries) {
  return QStringLiteral("СЛОВАРЬ: ") + QString::number(entries);
}

}  // namespace

// Dictionary file writes are not caught: a failure ends the command where it happens and the
// command wrapper reports it. The change made in memory stays.
void TranscriberApp::_remember_correction() {
  const QString title = QStringLiteral("Словарь");
  const std::string wrong = transcriber_core::trim(_preview_selection());
  if (wrong.empty()) {
    dialogs().info(title,
                   QStringLiteral("Сначала выделите ошибочное слово или короткую фразу в тексте."));
    return;
  }
  if (transcriber_core::code_point_length(wrong) > kLongestCorrection ||
      wrong.find('\n') != std::string::npos) {
    dialogs().error(title,
                    QStringLiteral("Выделите одно слово или короткую фразу без переноса строки."));
    return;
  }

  const std::optional<QString> answer = dialogs().get_text(
      QStringLiteral("Запомнить исправление"),
      QStringLiteral("Заменить везде:\n\n") + qt_text(wrong) + QStringLiteral("\n\nна:"),
      qt_text(dictionary->find(wrong).value_or(std::string())));
  if (!answer) return;
  const std::string correct = transcriber_core::trim(answer->toStdString());
  if (correct.empty() || correct == wrong) {
    dialogs().error(title, QStringLiteral("Введите отличающийся правильный вариант."));
    return;
  }

  dictionary->store(wrong, correct);
  save_dictionary(*dictionary, dictionary_file());

  std::vector<transcriber_core::TranscriptSegment> corrected;
  corrected.reserve(segments.size());
  for (const auto& segment : segments) {
    corrected.push_back(
        {segment.start, segment.end, transcriber_core::replace_all(segment.text, wrong, correct)});
  }
  segments = std::move(corrected);

  const std::string text = transcriber_core::transcript_text(segments);
  _set_preview(qt_text(text));
  stats_var.set(qt_text(statistics_line(duration_seconds, text, segments)));
  dictionary_var.set(dictionary_caption(dictionary->size()));
  status_var.set(QStringLiteral("Исправление запомнено: «") + qt_text(wrong) +
                 QStringLiteral("» → «") + qt_text(correct) + QStringLiteral("»."));
}

void TranscriberApp::_show_dictionary() {
  auto* window = new DictionaryWindow(dictionary->entries(), this);
  connect(window->delete_button(), &QPushButton::clicked, window, [this, window] {
    run_command("delete dictionary entry", [this, window] {
      const std::optional<std::string> key = window->selected_key();
      // Another dictionary window may have removed the key already: then nothing happens.
      if (!key || !dictionary->remove(*key)) return;
      save_dictionary(*dictionary, dictionary_file());
      dictionary_var.set(dictionary_caption(dictionary->size()));
      window->close();
    });
  });
  window->show();
}

}  // namespace app
