#pragma once
// The program's named looks (Root, Card, Title, Subtitle, Section, Body, Accent, Secondary):
// a widget takes one with set_named_style and the application style sheet does the rest.

class QWidget;

namespace app {

void set_named_style(QWidget* widget, const char* name);

// Fusion, the Arial substitute and the application style sheet; idempotent.
void install_application_styles();

}  // namespace app
