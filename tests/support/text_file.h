#pragma once
// Reading back a text file the program wrote, for comparing with the text it should hold. On
// Windows the program writes the system's own line ends (CR LF), shown here as "\n" so that one
// expectation serves every system; the line ends themselves have tests of their own.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zt::test {

inline std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
#ifdef _WIN32
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  text.swap(lf);
#endif
  return text;
}

}  // namespace zt::test
