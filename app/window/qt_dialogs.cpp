#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>

#include "app/window/dialog_service.h"

namespace app {
namespace {

class QtDialogs final : public DialogService {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  std::optional<QString> open_file(const QString& title, const QStringList& filters) override {
    QString selected = filters.isEmpty() ? QString() : filters.first();
    const QString path =
        QFileDialog::getOpenFileName(parent_, title, QString(), filters.join(";;"), &selected);
    if (path.isEmpty()) return std::nullopt;
    return path;
  }

  std::optional<QString> choose_folder(const QString& title) override {
    const QString path = QFileDialog::getExistingDirectory(parent_, title);
    if (path.isEmpty()) return std::nullopt;
    return path;
  }

  std::optional<QString> get_text(const QString& title, const QString& prompt,
                                  const QString& initial) override {
    bool accepted = false;
    const QString text =
        QInputDialog::getText(parent_, title, prompt, QLineEdit::Normal, initial, &accepted);
    if (!accepted) return std::nullopt;
    return text;
  }

  void error(const QString& title, const QString& text) override {
    QMessageBox::critical(parent_, title, text);
  }

  void info(const QString& title, const QString& text) override {
    QMessageBox::information(parent_, title, text);
  }

  void open_url(const QUrl& url) override { QDesktopServices::openUrl(url); }

 private:
  QPointer<QWidget> parent_;
};

}  // namespace

std::unique_ptr<DialogService> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace app
