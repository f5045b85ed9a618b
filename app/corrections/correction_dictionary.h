#pragma once
// The user's correction dictionary: wrong text -> replacement, in insertion order, shared between
// the UI thread (which changes it) and the recognition job (which copies it once per run). Every
// member function takes the internal lock, so no caller handles the mutex.
//
// The file "dictionary.json" is one JSON object, one member per line. Reading is lenient and never
// changes a file; a member value that is not a JSON string is taken as its compact JSON text
// (5 -> "5", 2.5 -> "2.5", true -> "true", null -> "null", [1,2] -> "[1,2]").

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/storage/file_io.h"
#include "transcriber_core/transcript.h"

namespace app {

class CorrectionDictionary {
 public:
  using Entry = std::pair<std::string, std::string>;

  CorrectionDictionary() = default;
  CorrectionDictionary(const CorrectionDictionary& other);
  CorrectionDictionary(CorrectionDictionary&& other) noexcept;
  CorrectionDictionary& operator=(const CorrectionDictionary& other);
  CorrectionDictionary& operator=(CorrectionDictionary&& other) noexcept;
  ~CorrectionDictionary() = default;

  // A copy of all entries in dictionary order.
  std::vector<Entry> entries() const;
  std::optional<std::string> find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const;
  // A new key goes to the end; an existing key keeps its place and takes the new value.
  void store(std::string key, std::string value);
  // False when the key was not there.
  bool remove(std::string_view key);

  // The file this dictionary was loaded from existed but could not be read. Its content is not in
  // the dictionary, so the first save over that file sets it aside instead of destroying it.
  std::optional<std::filesystem::path> unreadable_source() const;

 private:
  friend CorrectionDictionary load_dictionary(const std::filesystem::path& file);
  friend void save_dictionary(const CorrectionDictionary& dictionary,
                              const std::filesystem::path& file, LineEnd line_end);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
  // Cleared by the save that set the file aside; that save is logically a read of the entries.
  mutable std::optional<std::filesystem::path> unreadable_source_;
};

// Reads "dictionary.json". A missing, unreadable or malformed file (invalid UTF-8, a byte-order
// mark, invalid JSON, a top-level value that is not an object) gives an empty dictionary; members
// whose name or value is blank are skipped; a repeated name keeps the place of its first
// occurrence and the value of its last. Never throws for the file's content; never changes a file.
CorrectionDictionary load_dictionary(const std::filesystem::path& file);

// The file's exact text with "\n" line ends: "{}" when empty, otherwise "{", one member per line
// as `  "key": "value"` with "," after all but the last, and "}" with no line end after it.
std::string serialize_dictionary(const CorrectionDictionary& dictionary);

// Replaces `file` atomically with the serialised dictionary. An existing file that cannot be read
// as a dictionary is first renamed beside it to "<stem>.unreadable-YYYYMMDD-HHMMSS[-N]<ext>".
// Throws FileError on failure; the previous file then stays as it was.
void save_dictionary(const CorrectionDictionary& dictionary, const std::filesystem::path& file,
                     LineEnd line_end = native_line_end());

// Copies the entries under the lock, then replaces in every segment's text each key by its value,
// longest key (in code points) first, keys of equal length in dictionary order.
std::vector<transcriber_core::TranscriptSegment> apply_dictionary(
    const CorrectionDictionary& dictionary,
    const std::vector<transcriber_core::TranscriptSegment>& segments);

}  // namespace app
