#pragma once
// Crossings from the program's UTF-8 text to Qt's strings, and from Qt's paths to the program's.

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

#include "transcriber_core/utf8_path.h"

namespace app {

inline QString qt_text(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::filesystem::path qt_path(const QString& path) {
  return transcriber_core::path_from_utf8(path.toStdString());
}

}  // namespace app
