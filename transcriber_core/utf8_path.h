#pragma once
// Conversions between paths and UTF-8 text. On Windows a path is wide and std::string
// constructors assume the ANSI code page, so every crossing between the two goes through here.

#include <filesystem>
#include <string>
#include <string_view>

namespace transcriber_core {

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view utf8);

}  // namespace transcriber_core
