#pragma once
// Crossings between Qt's strings and the program's UTF-8 text and paths.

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

inline QString qt_path_text(const std::filesystem::path& path) {
  return qt_text(transcriber_core::path_to_utf8(path));
}

}  // namespace app
