#pragma once
// Every modal question, message and browser hand-off of the program goes through this interface,
// so that each command can be driven without a modal loop (tests script the answers). It gathers
// the small dialog interfaces of the folders whose commands the window runs.

#include <QStringList>
#include <QUrl>
#include <memory>
#include <span>
#include <string>

#include "app/corrections/correction_commands.h"
#include "app/output/save_results.h"
#include "app/run/run_controller.h"

class QWidget;

namespace app {

class DialogService : public RunDialogs, public SaveDialogs, public CorrectionDialogs {
 public:
  // One message box serves every folder's commands.
  void error(const std::string& title, const std::string& text) override = 0;
  void info(const std::string& title, const std::string& text) override = 0;
  // An information box whose text the user can select and copy, such as an address to open by
  // hand.
  virtual void copyable_info(const std::string& title, const std::string& text) = 0;
  // Opens the address in the user's default browser; false when no browser could be started.
  virtual bool open_url(const QUrl& url) = 0;
};

// The filters in Qt's "Name (*.a *.b)" form.
QStringList qt_file_filters(std::span<const FileFilter> filters);

// Qt's native dialogs, modal over `parent`.
std::unique_ptr<DialogService> make_qt_dialogs(QWidget* parent);

}  // namespace app
