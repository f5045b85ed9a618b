#pragma once
// Conversions between paths and UTF-8 text. On Windows a path is wide and std::string
// constructors assume the ANSI code page, so every crossing between the two goes through here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace transcriber_core {

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view utf8);

// A program's arguments after its name, as UTF-8: on Windows from wmain's UTF-16 (so any file
// name survives), elsewhere as given.
#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> utf8_arguments(int argc, char** argv);
#endif

}  // namespace transcriber_core
