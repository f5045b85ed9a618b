#pragma once
// Every modal question, message and browser hand-off of the program goes through this interface,
// so that each command can be driven without a modal loop (tests script the answers).

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

class QWidget;

namespace app {

class DialogService {
 public:
  virtual ~DialogService() = default;

  // Open-file dialog; `filters` in Qt's "Name (*.a *.b)" form, the first one selected.
  // Nothing when cancelled.
  virtual std::optional<QString> open_file(const QString& title, const QStringList& filters) = 0;
  // Choose-folder dialog; nothing when cancelled.
  virtual std::optional<QString> choose_folder(const QString& title) = 0;
  // One-line text input starting with `initial`; nothing when cancelled.
  virtual std::optional<QString> get_text(const QString& title, const QString& prompt,
                                          const QString& initial) = 0;
  virtual void error(const QString& title, const QString& text) = 0;
  virtual void info(const QString& title, const QString& text) = 0;
  // Opens the address in the user's default browser.
  virtual void open_url(const QUrl& url) = 0;
};

// Qt's native dialogs, modal over `parent`.
std::unique_ptr<DialogService> make_qt_dialogs(QWidget* parent);

}  // namespace app
