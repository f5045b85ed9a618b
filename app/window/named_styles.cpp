/*
 * Gives widgets their look through one application-wide style sheet. install_application_styles
 * needs an existing QApplication and sets the base style, the font substitute and the sheet;
 * set_named_style tags a widget with a dynamic property that the sheet's selectors match. The main
 * window, page surface, banner, preview and the video and tools buttons are matched by object name
 * instead, so renaming those objects loses their rules.
 */
#include "app/window/named_styles.h"

#include <QApplication>
#include <QFont>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace app {
namespace {

// The selectors in the sheet spell this name out, so both must change together; a mismatch raises
// no error and leaves the widgets without their named look.
constexpr const char* kStyleProperty = "ztStyle";

// The classic light theme's button look (beige face, dark-beige border), with the paddings and
// fonts of the two button styles on top. Buttons styled here draw entirely from this sheet, so
// every state they can be in is spelled out.
constexpr const char* kStyleSheet = R"(
QMainWindow#zoltivMainWindow, QWidget#pageSurface { background: #f2f4f7; }

QFrame[ztStyle="Root"] { background: #f2f4f7; border: none; }
QFrame[ztStyle="Card"] { background: #ffffff; border: none; }

QLabel[ztStyle="Title"] { background: #f2f4f7; color: #111827;
  font-family: "Arial"; font-size: 24pt; font-weight: bold; }
QLabel[ztStyle="Subtitle"] { background: #f2f4f7; color: #4b5563;
  font-family: "Arial"; font-size: 11pt; }
QLabel[ztStyle="Section"] { background: #ffffff; color: #111827;
  font-family: "Arial"; font-size: 14pt; font-weight: bold; }
QLabel[ztStyle="Body"] { background: #ffffff; color: #4b5563;
  font-family: "Arial"; font-size: 10pt; }

QPushButton[ztStyle="Accent"], QPushButton[ztStyle="Secondary"] {
  background: #dcdad5; color: #000000; border: 1px solid #9e9a91; border-radius: 2px; }
QPushButton[ztStyle="Accent"] { font-family: "Arial"; font-size: 11pt; font-weight: bold;
  padding: 12px 18px; }
QPushButton[ztStyle="Secondary"] { font-family: "Arial"; font-size: 10pt; font-weight: bold;
  padding: 10px 14px; }
QPushButton[ztStyle="Accent"]:hover, QPushButton[ztStyle="Secondary"]:hover {
  background: #eeebe7; }
QPushButton[ztStyle="Accent"]:pressed, QPushButton[ztStyle="Secondary"]:pressed {
  background: #bab5ab; }
QPushButton[ztStyle="Accent"]:disabled, QPushButton[ztStyle="Secondary"]:disabled {
  background: #dcdad5; color: #999999; border-color: #bab5ab; }
QPushButton[ztStyle="Accent"]:focus, QPushButton[ztStyle="Secondary"]:focus {
  border: 1px solid #4a6984; }

QFrame#banner { background: #1267d6; border: none; }
QLabel#bannerLabel { background: #1267d6; color: #ffffff;
  font-family: "Arial"; font-size: 13pt; font-weight: bold; }
QPushButton#videoButton, QPushButton#toolsButton {
  font-family: "Arial"; font-size: 10pt; font-weight: bold; padding: 7px 14px; border: none; }
QPushButton#videoButton { background: #ffffff; color: #1267d6; }
QPushButton#videoButton:pressed { background: #e8f1ff; color: #1267d6; }
QPushButton#toolsButton { background: #0b3f91; color: #ffffff; }
QPushButton#toolsButton:pressed { background: #082f6f; color: #ffffff; }

QPlainTextEdit#preview { background: #f8fafc; color: #1f2937; font-family: "Arial";
  font-size: 11pt; border: none; }

QProgressBar { background: #bab5ab; border: 1px solid #9e9a91; border-radius: 0px; }
QProgressBar::chunk { background: #dcdad5; border-right: 1px solid #9e9a91; }
)";

}  // namespace

// A name that no selector mentions is accepted and simply matches no rule. The call may be
// repeated to switch a widget from one look to another.
void set_named_style(QWidget* widget, const char* name) {
  widget->setProperty(kStyleProperty, QString::fromLatin1(name));
  // Property selectors are evaluated when a widget is polished, so setting the property alone
  // would not restyle one already polished. The old look is removed first, then the rules are
  // matched again with the new value.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

void install_application_styles() {
  // create returns null when the style is not available, and the current style then stays.
  // setStyle takes ownership of the object.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
  }
  // Where Arial is missing, its metric-compatible twin keeps the text the same size.
  QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
  qApp->setStyleSheet(QString::fromLatin1(kStyleSheet));
}

}  // namespace app
