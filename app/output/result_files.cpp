#include "app/output/result_files.h"

#include "transcriber_core/utf8_path.h"

namespace app {

std::vector<std::string> result_file_names(const std::filesystem::path& source) {
  const std::string stem = transcriber_core::safe_output_stem(source);
  return {stem + "_текст.txt", stem + "_с_таймкодами.txt", stem + ".srt"};
}

std::vector<std::filesystem::path> write_result_files(
    const std::filesystem::path& folder, const std::filesystem::path& source,
    const std::vector<transcriber_core::TranscriptSegment>& segments, LineEnd line_end) {
  const std::vector<std::string> names = result_file_names(source);
  // The SRT rendering already ends with its line feed; the other two get one here.
  const std::string contents[] = {
      transcriber_core::transcript_text(segments) + "\n",
      transcriber_core::transcript_with_timestamps(segments) + "\n",
      transcriber_core::transcript_srt(segments),
  };
  std::vector<std::filesystem::path> written;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::filesystem::path file = folder / transcriber_core::path_from_utf8(names[i]);
    write_file_atomically(file, to_line_ends(contents[i], line_end));
    written.push_back(file);
  }
  return written;
}

}  // namespace app
