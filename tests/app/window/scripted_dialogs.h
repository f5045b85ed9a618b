#pragma once
// Dialogs for tests: answers are queued in advance and every dialog shown is recorded, so a
// command runs straight through without a modal loop.

#include <QString>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window/dialog_service.h"

namespace zt::test {

class ScriptedDialogs : public app::DialogService {
 public:
  struct Shown {
    // "open_file", "choose_folder", "get_text", "error", "info", "copyable_info", "open_url"
    std::string kind;
    QString title;
    QString text;     // prompt, message or address; the filters joined by ";;" for open_file
    QString initial;  // get_text only
  };

  // Answers, consumed in order; a dialog without a queued answer counts as cancelled.
  std::deque<std::optional<QString>> open_file_answers;
  std::deque<std::optional<QString>> folder_answers;
  std::deque<std::optional<QString>> text_answers;

  // Whether open_url finds a browser.
  bool browser_opens = true;

  std::vector<Shown> shown;

  std::optional<std::string> open_file(const std::string& title,
                                       std::span<const app::FileFilter> filters) override {
    shown.push_back({"open_file", qt(title), app::qt_file_filters(filters).join(";;"), {}});
    return take(open_file_answers);
  }
  std::optional<std::string> choose_folder(const std::string& title) override {
    shown.push_back({"choose_folder", qt(title), {}, {}});
    return take(folder_answers);
  }
  std::optional<std::string> get_text(const std::string& title, const std::string& prompt,
                                      const std::string& initial) override {
    shown.push_back({"get_text", qt(title), qt(prompt), qt(initial)});
    return take(text_answers);
  }
  void error(const std::string& title, const std::string& text) override {
    shown.push_back({"error", qt(title), qt(text), {}});
  }
  void info(const std::string& title, const std::string& text) override {
    shown.push_back({"info", qt(title), qt(text), {}});
  }
  void copyable_info(const std::string& title, const std::string& text) override {
    shown.push_back({"copyable_info", qt(title), qt(text), {}});
  }
  bool open_url(const QUrl& url) override {
    shown.push_back({"open_url", {}, url.toString(), {}});
    return browser_opens;
  }

  // The dialogs of one kind, in the order shown.
  std::vector<Shown> of_kind(const std::string& kind) const {
    std::vector<Shown> result;
    for (const Shown& dialog : shown) {
      if (dialog.kind == kind) result.push_back(dialog);
    }
    return result;
  }

 private:
  static QString qt(const std::string& text) { return QString::fromStdString(text); }

  static std::optional<std::string> take(std::deque<std::optional<QString>>& answers) {
    if (answers.empty()) return std::nullopt;
    std::optional<QString> answer = answers.front();
    answers.pop_front();
    if (!answer) return std::nullopt;
    return answer->toStdString();
  }
};

}  // namespace zt::test
