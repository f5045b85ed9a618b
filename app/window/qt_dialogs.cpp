/*
 * Implements the dialog interface with Qt's own modal dialogs, converting UTF-8 text on the way in
 * and answers back on the way out. A cancelled question becomes an empty optional, so commands can
 * tell it from an answer.
 */
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>

#include "app/window/dialog_service.h"
#include "app/window/qt_text.h"

namespace app {
namespace {

// The file and folder dialogs return an empty string on cancel, which is never a valid path.
std::optional<std::string> chosen(const QString& answer) {
  if (answer.isEmpty()) return std::nullopt;
  return answer.toStdString();
}

class QtDialogs final : public DialogService {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  std::optional<std::string> open_file(const std::string& title,
                                       std::span<const FileFilter> filters) override {
    const QStringList qt_filters = qt_file_filters(filters);
    // Preselects the first filter; with no filters, both this and the joined list are empty.
    QString selected = qt_filters.isEmpty() ? QString() : qt_filters.first();
    return chosen(QFileDialog::getOpenFileName(parent_, qt_text(title), QString(),
                                               qt_filters.join(";;"), &selected));
  }

  std::optional<std::string> choose_folder(const std::string& title) override {
    return chosen(QFileDialog::getExistingDirectory(parent_, qt_text(title)));
  }

  std::optional<std::string> get_text(const std::string& title, const std::string& prompt,
                                      const std::string& initial) override {
    bool accepted = false;
    const QString text = QInputDialog::getText(parent_, qt_text(title), qt_text(prompt),
                                               QLineEdit::Normal, qt_text(initial), &accepted);
    // The flag, not the text, marks a cancel: confirming an empty field returns an empty string,
    // which chosen() would have turned into nothing.
    if (!accepted) return std::nullopt;
    return text.toStdString();
  }

  void error(const std::string& title, const std::string& text) override {
    QMessageBox::critical(parent_, qt_text(title), qt_text(text));
  }

  void info(const std::string& title, const std::string& text) override {
    QMessageBox::information(parent_, qt_text(title), qt_text(text));
  }

  void copyable_info(const std::string& title, const std::string& text) override {
    // Built by hand because the static helpers used above offer no way to make the text
    // selectable.
    QMessageBox box(QMessageBox::Information, qt_text(title), qt_text(text), QMessageBox::Ok,
                    parent_);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
  }

  bool open_url(const QUrl& url) override { return QDesktopServices::openUrl(url); }

 private:
  // Becomes null if the parent widget is destroyed, so later dialogs open without a parent instead
  // of using a dangling pointer.
  QPointer<QWidget> parent_;
};

}  // namespace

QStringList qt_file_filters(std::span<const FileFilter> filters) {
  QStringList qt_filters;
  for (const FileFilter& filter : filters) {
#ifdef _WIN32
    // Windows matches "*.*" against every file, with or without an extension.
    const QString patterns = qt_text(filter.patterns);
#else
    // Elsewhere Qt reads "*.*" literally, which would hide files without a dot from "all files".
    const QString patterns =
        filter.patterns == "*.*" ? QStringLiteral("*") : qt_text(filter.patterns);
#endif
    // open_file joins these entries with ";;", so two filters may read "Text (*.txt);;All (*)".
    qt_filters << qt_text(filter.name) + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return qt_filters;
}

std::unique_ptr<DialogService> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace app
