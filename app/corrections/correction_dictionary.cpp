#include "app/corrections/correction_dictionary.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "transcriber_core/text_rules.h"
#include "transcriber_core/utf8_path.h"

namespace app {

namespace fs = std::filesystem;
using transcriber_core::TranscriptSegment;

namespace {

enum class FileState { missing, unreadable, readable };

struct FileReading {
  FileState state = FileState::missing;
  std::vector<CorrectionDictionary::Entry> members;  // in file order, repeats included
};

std::string member_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

FileReading read_dictionary_file(const fs::path& file) {
  FileReading reading;
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) return reading;

  reading.state = FileState::unreadable;
  const std::optional<std::string> bytes = read_whole_file(file);
  if (!bytes || !transcriber_core::is_valid_utf8(*bytes)) return reading;
  // The JSON parser would skip a byte-order mark; the file format forbids one.
  if (bytes->starts_with("\xEF\xBB\xBF")) return reading;

  // The callback sees each member of the top-level object in file order, repeats included, which
  // a parsed object no longer shows. Nested values arrive whole at their end event.
  using Event = nlohmann::json::parse_event_t;
  bool top_is_object = false;
  std::string key;
  std::vector<CorrectionDictionary::Entry> members;
  const auto callback = [&](int depth, Event event, nlohmann::json& parsed) {
    if (depth == 0 && event == Event::object_start) top_is_object = true;
    if (depth != 1 || !top_is_object) return true;
    switch (event) {
      case Event::key:
        key = parsed.get<std::string>();
        break;
      case Event::value:
      case Event::object_end:
      case Event::array_end:
        members.emplace_back(key, member_text(parsed));
        break;
      default:
        break;
    }
    return true;
  };
  const nlohmann::json document = nlohmann::json::parse(*bytes, callback, false);
  if (document.is_discarded() || !document.is_object()) return reading;
  reading.state = FileState::readable;
  reading.members = std::move(members);
  return reading;
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// Renames `file` to a name of its own beside it, never over an existing one.
void set_aside(const fs::path& file) {
  const std::string base =
      transcriber_core::path_to_utf8(file.stem()) + ".unreadable-" + local_time_stamp();
  const std::string extension = transcriber_core::path_to_utf8(file.extension());
  for (int counter = 1; counter < 10000; ++counter) {
    std::string name = base;
    if (counter > 1) name.append("-").append(std::to_string(counter));
    name += extension;
    const fs::path target = file.parent_path() / transcriber_core::path_from_utf8(name);
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) continue;
    fs::rename(file, target, error);
    if (error) throw FileError("Не удалось отложить нечитаемый файл", file, error);
    return;
  }
  throw FileError("Не удалось отложить нечитаемый файл", file,
                  std::make_error_code(std::errc::file_exists));
}

}  // namespace

CorrectionDictionary::CorrectionDictionary(const CorrectionDictionary& other) {
  *this = other;
}

CorrectionDictionary::CorrectionDictionary(CorrectionDictionary&& other) noexcept {
  *this = std::move(other);
}

CorrectionDictionary& CorrectionDictionary::operator=(const CorrectionDictionary& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  entries_ = other.entries_;
  positions_ = other.positions_;
  unreadable_source_ = other.unreadable_source_;
  return *this;
}

CorrectionDictionary& CorrectionDictionary::operator=(CorrectionDictionary&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  entries_ = std::move(other.entries_);
  positions_ = std::move(other.positions_);
  unreadable_source_ = std::move(other.unreadable_source_);
  other.entries_.clear();
  other.positions_.clear();
  other.unreadable_source_.reset();
  return *this;
}

std::vector<CorrectionDictionary::Entry> CorrectionDictionary::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::optional<std::string> CorrectionDictionary::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = positions_.find(std::string(key));
  if (found == positions_.end()) return std::nullopt;
  return entries_[found->second].second;
}

bool CorrectionDictionary::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return positions_.contains(std::string(key));
}

std::size_t CorrectionDictionary::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CorrectionDictionary::store(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  const auto found = positions_.find(key);
  if (found != positions_.end()) {
    entries_[found->second].second = std::move(value);
    return;
  }
  positions_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

bool CorrectionDictionary::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = positions_.find(std::string(key));
  if (found == positions_.end()) return false;
  const std::size_t position = found->second;
  positions_.erase(found);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  for (std::size_t i = position; i < entries_.size(); ++i) positions_[entries_[i].first] = i;
  return true;
}

std::optional<fs::path> CorrectionDictionary::unreadable_source() const {
  std::lock_guard lock(mutex_);
  return unreadable_source_;
}

CorrectionDictionary load_dictionary(const fs::path& file) {
  FileReading reading = read_dictionary_file(file);
  CorrectionDictionary dictionary;
  if (reading.state == FileState::unreadable) dictionary.unreadable_source_ = file;
  // Repeats settle first (place of the first, value of the last); blank members go afterwards,
  // so a repeat with a blank value drops its earlier, non-blank one too.
  CorrectionDictionary members;
  for (auto& [key, value] : reading.members) members.store(std::move(key), std::move(value));
  for (auto& [key, value] : members.entries_) {
    if (transcriber_core::is_blank(key) || transcriber_core::is_blank(value)) continue;
    dictionary.store(std::move(key), std::move(value));
  }
  return dictionary;
}

std::string serialize_dictionary(const CorrectionDictionary& dictionary) {
  // Two-space indentation, ": " and ",\n" between members, only the escapes JSON requires and
  // every other character as itself; an empty dictionary is "{}".
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (auto& [wrong, right] : dictionary.entries()) document[wrong] = std::move(right);
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void save_dictionary(const CorrectionDictionary& dictionary, const fs::path& file,
                     LineEnd line_end) {
  const std::string bytes = to_line_ends(serialize_dictionary(dictionary), line_end);
  std::optional<fs::path> source = dictionary.unreadable_source();
  const FileState state = read_dictionary_file(file).state;
  if (state == FileState::unreadable || (state == FileState::readable && source == file)) {
    set_aside(file);
  }
  if (source == file) {
    std::lock_guard lock(dictionary.mutex_);
    dictionary.unreadable_source_.reset();
  }
  write_file_atomically(file, bytes);
}

std::vector<TranscriptSegment> apply_dictionary(const CorrectionDictionary& dictionary,
                                                const std::vector<TranscriptSegment>& segments) {
  struct Pair {
    std::size_t key_length;
    CorrectionDictionary::Entry entry;
  };
  std::vector<Pair> pairs;
  for (auto& entry : dictionary.entries()) {
    pairs.push_back({transcriber_core::code_point_length(entry.first), std::move(entry)});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.key_length > b.key_length; });
  std::vector<TranscriptSegment> result;
  result.reserve(segments.size());
  for (const TranscriptSegment& segment : segments) {
    std::string text = segment.text;
    for (const Pair& pair : pairs) {
      text = transcriber_core::replace_all(text, pair.entry.first, pair.entry.second);
    }
    result.push_back({segment.start, segment.end, std::move(text)});
  }
  return result;
}

}  // namespace app
