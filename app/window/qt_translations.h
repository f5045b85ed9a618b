#pragma once
// Qt's own texts — the standard buttons, the file dialogs, the text fields' context menus — in
// Russian, like the rest of the window.

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

namespace app {

// The file name of Qt's Russian catalogue, without its ".qm".
inline constexpr const char* kQtRussianCatalogue = "qtbase_ru";

// Where the catalogue is looked for, in order: "translations" in the executable's own folder
// (the portable Windows build ships it there), then Qt's own translations folder.
QStringList qt_translation_folders();

// Loads the catalogue from the first of `folders` that has it and installs it into `application`,
// which owns it. Returns it, or null when no folder has it (Qt's English texts stay).
QTranslator* install_qt_russian(QCoreApplication& application,
                                const QStringList& folders = qt_translation_folders());

}  // namespace app
