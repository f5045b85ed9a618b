#pragma once
// The three documents a transcript is saved as, named after its source file. No Qt here: the
// window's save command and the command-line tool write the same files.

#include <filesystem>
#include <string>
#include <vector>

#include "app/storage/file_io.h"
#include "transcriber_core/transcript.h"

namespace app {

// The three file names (UTF-8, without a folder) in the order they are written: plain text,
// text with timestamps, SRT subtitles.
std::vector<std::string> result_file_names(const std::filesystem::path& source);

// Writes the three renderings of `segments` into `folder`, replacing files of the same names.
// Each file is written whole under a temporary name and then renamed into place, so an existing
// file is never left half-overwritten. The first failure ends the call with an exception naming
// the file and the reason; the files written before it stay. Returns the paths written, in order.
std::vector<std::filesystem::path> write_result_files(
    const std::filesystem::path& folder, const std::filesystem::path& source,
    const std::vector<transcriber_core::TranscriptSegment>& segments, LineEnd line_end);

}  // namespace app
