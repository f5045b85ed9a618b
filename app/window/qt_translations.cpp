/*
 * Installs Qt's Russian texts from the first given folder whose catalogue loads; nullptr means
 * that none did.
 */
#include "app/window/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace app {

QStringList qt_translation_folders() {
  return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QTranslator* install_qt_russian(QCoreApplication& application, const QStringList& folders) {
  for (const QString& folder : folders) {
    auto* translator = new QTranslator(&application);
    if (translator->load(QString::fromLatin1(kQtRussianCatalogue), folder) &&
        QCoreApplication::installTranslator(translator)) {
      return translator;
    }
    // The application is its parent, so without this a failed translator would stay in memory
    // until the application object is destroyed.
    delete translator;
  }
  return nullptr;
}

}  // namespace app
