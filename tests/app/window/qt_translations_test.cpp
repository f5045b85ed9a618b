#include "app/window/qt_translations.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "environment.h"
#include "golden.h"
#include "temp_folder.h"
#include "window_harness.h"

namespace app {
namespace {

const QString kCatalogueFile = QString::fromLatin1(kQtRussianCatalogue) + QStringLiteral(".qm");

// The catalogue where the program looks for it: beside the program (the Windows build's tests get
// a copy there, as the portable folder has one) or in the system Qt's folder, which its
// translations package fills. A developer's machine may lack it; a CI run must have it.
#define REQUIRE_CATALOGUE(name)                                                         \
  zt::test::qt_application();                                                           \
  QString name;                                                                         \
  for (const QString& folder : qt_translation_folders()) {                              \
    if (QFile::exists(QDir(folder).filePath(kCatalogueFile))) {                         \
      name = QDir(folder).filePath(kCatalogueFile);                                     \
      break;                                                                            \
    }                                                                                   \
  }                                                                                     \
  if (name.isEmpty()) {                                                                 \
    const std::string absence = kCatalogueFile.toStdString() + " is in none of " +      \
                                qt_translation_folders().join(", ").toStdString() +     \
                                " (Qt's translations package)";                         \
    if (zt::test::is_ci_run(zt::test::environment_variable("CI").value_or("").c_str())) \
      FAIL() << absence;                                                                \
    GTEST_SKIP() << absence;                                                            \
  }

QString cancel_button_text() {
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  return box.button(QDialogButtonBox::Cancel)->text();
}

QString message_box_cancel_text() {
  QMessageBox box;
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  return box.button(QMessageBox::Cancel)->text();
}

// The captions of a text field's context menu, without their shortcuts.
QStringList context_menu_captions() {
  QLineEdit field;
  QMenu* menu = field.createStandardContextMenu();
  QStringList captions;
  for (const QAction* action : menu->actions()) {
    // "&Copy\tCtrl+C": the caption is what comes before the shortcut.
    if (!action->isSeparator()) {
      captions << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
    }
  }
  delete menu;
  return captions;
}

// Installs from `folders` and takes the catalogue out again at the end of the test.
class InstalledCatalogue {
 public:
  explicit InstalledCatalogue(const QStringList& folders)
      : translator_(install_qt_russian(zt::test::qt_application(), folders)) {}
  InstalledCatalogue() : InstalledCatalogue(qt_translation_folders()) {}
  ~InstalledCatalogue() {
    if (translator_ == nullptr) return;
    QCoreApplication::removeTranslator(translator_);
    delete translator_;
  }
  InstalledCatalogue(const InstalledCatalogue&) = delete;
  InstalledCatalogue& operator=(const InstalledCatalogue&) = delete;

  bool installed() const { return translator_ != nullptr; }

 private:
  QTranslator* translator_;
};

TEST(QtTranslations, StandardButtonsAndMenusSpeakRussianOnceInstalled) {
  REQUIRE_CATALOGUE(catalogue);
  EXPECT_EQ(cancel_button_text(), "Cancel");
  {
    const InstalledCatalogue installed;
    ASSERT_TRUE(installed.installed());
    EXPECT_EQ(cancel_button_text(), "Отмена");
    EXPECT_EQ(message_box_cancel_text(), "Отмена");
    EXPECT_TRUE(context_menu_captions().contains("Копировать"))
        << context_menu_captions().join(", ").toStdString();
  }
  EXPECT_EQ(cancel_button_text(), "Cancel");
}

TEST(QtTranslations, TheProgramsOwnFolderComesFirst) {
  zt::test::qt_application();
  const QStringList folders = qt_translation_folders();
  ASSERT_EQ(folders.size(), 2);
  EXPECT_EQ(folders[0], QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
  EXPECT_EQ(folders[1], QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

TEST(QtTranslations, TakesTheCatalogueFromTheFirstFolderThatHasIt) {
  REQUIRE_CATALOGUE(catalogue);
  test::TempFolder temporary;
  const QString empty = QString::fromStdU16String((temporary.path() / "empty").u16string());
  const QString own = QString::fromStdU16String((temporary.path() / "translations").u16string());
  ASSERT_TRUE(QDir().mkpath(empty));
  ASSERT_TRUE(QDir().mkpath(own));
  ASSERT_TRUE(QFile::copy(catalogue, QDir(own).filePath(kCatalogueFile)));

  {
    const InstalledCatalogue installed({empty, own});
    ASSERT_TRUE(installed.installed());
    EXPECT_EQ(cancel_button_text(), "Отмена");
  }
  const InstalledCatalogue nowhere({empty});
  EXPECT_FALSE(nowhere.installed());
  EXPECT_EQ(cancel_button_text(), "Cancel");
}

}  // namespace
}  // namespace app
