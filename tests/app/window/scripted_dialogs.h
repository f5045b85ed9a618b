#pragma once
// Dialogs for tests: answers are queued in advance and every dialog shown is recorded, so a
// command runs straight through without a modal loop.

#include <QString>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window/dialog_service.h"

namespace zt::test {

class ScriptedDialogs : public app::DialogService {
 public:
  struct Shown {
    std::string kind;  // "open_file", "choose_folder", "get_text", "error", "info", "open_url"
    QString title;
    QString text;     // prompt, message or address; the filters joined by ";;" for open_file
    QString initial;  // get_text only
  };

  // Answers, consumed in order; a dialog without a queued answer counts as cancelled.
  std::deque<std::optional<QString>> open_file_answers;
  std::deque<std::optional<QString>> folder_answers;
  std::deque<std::optional<QString>> text_answers;

  std::vector<Shown> shown;

  std::optional<QString> open_file(const QString& title, const QStringList& filters) override {
    shown.push_back({"open_file", title, filters.join(";;"), {}});
    return take(open_file_answers);
  }
  std::optional<QString> choose_folder(const QString& title) override {
    shown.push_back({"choose_folder", title, {}, {}});
    return take(folder_answers);
  }
  std::optional<QString> get_text(const QString& title, const QString& prompt,
                                  const QString& initial) override {
    shown.push_back({"get_text", title, prompt, initial});
    return take(text_answers);
  }
  void error(const QString& title, const QString& text) override {
    shown.push_back({"error", title, text, {}});
  }
  void info(const QString& title, const QString& text) override {
    shown.push_back({"info", title, text, {}});
  }
  void open_url(const QUrl& url) override { shown.push_back({"open_url", {}, url.toString(), {}}); }

  // The dialogs of one kind, in the order shown.
  std::vector<Shown> of_kind(const std::string& kind) const {
    std::vector<Shown> result;
    for (const Shown& dialog : shown) {
      if (dialog.kind == kind) result.push_back(dialog);
    }
    return result;
  }

 private:
  static std::optional<QString> take(std::deque<std::optional<QString>>& answers) {
    if (answers.empty()) return std::nullopt;
    std::optional<QString> answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

}  // namespace zt::test
