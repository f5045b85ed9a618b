#include "app/corrections/correction_dictionary.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/storage/file_io.h"
#include "param_name.h"
#include "temp_folder.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<CorrectionDictionary::Entry>;
using transcriber_core::TranscriptSegment;

CorrectionDictionary make(const Entries& entries) {
  CorrectionDictionary dictionary;
  for (const auto& [key, value] : entries) dictionary.store(key, value);
  return dictionary;
}

void put(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Every file in the folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = read_whole_file(entry.path()).value_or("<dir>");
  }
  return files;
}

TEST(CorrectionDictionaryTest, KeepsInsertionOrderAcrossUpdatesAndRemovals) {
  CorrectionDictionary dictionary;
  dictionary.store("один", "1");
  dictionary.store("два", "2");
  dictionary.store("три", "3");
  dictionary.store("один", "I");  // keeps its place
  EXPECT_EQ(dictionary.entries(), (Entries{{"один", "I"}, {"два", "2"}, {"три", "3"}}));
  EXPECT_TRUE(dictionary.remove("два"));
  EXPECT_FALSE(dictionary.remove("два"));
  dictionary.store("два", "II");  // a new key again: goes to the end
  EXPECT_EQ(dictionary.entries(), (Entries{{"один", "I"}, {"три", "3"}, {"два", "II"}}));
  EXPECT_EQ(dictionary.size(), 3u);
  EXPECT_EQ(dictionary.find("три"), "3");
  EXPECT_EQ(dictionary.find("четыре"), std::nullopt);
  EXPECT_TRUE(dictionary.contains("один"));
  EXPECT_FALSE(dictionary.contains("Один"));

  const CorrectionDictionary copy = dictionary;
  dictionary.store("пять", "5");
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.find("два"), "II");
}

TEST(CorrectionDictionaryTest, ChangesAndCopiesFromTwoThreads) {
  CorrectionDictionary dictionary;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string key = std::to_string(i % 50);
      dictionary.store(key, std::to_string(i));
      if (i % 7 == 0) dictionary.remove(key);
    }
  });
  const std::vector<TranscriptSegment> segments = {{0.0, 1.0, "1 2 3"}};
  for (int i = 0; i < 500; ++i) {
    const Entries entries = dictionary.entries();
    EXPECT_LE(entries.size(), 50u);
    EXPECT_EQ(apply_dictionary(dictionary, segments).size(), 1u);
  }
  writer.join();
  EXPECT_LE(dictionary.size(), 50u);
}

TEST(SerializeDictionaryTest, ExactLayout) {
  EXPECT_EQ(serialize_dictionary(CorrectionDictionary()), "{}");
  EXPECT_EQ(serialize_dictionary(make({{"ошибка", "правка"}})), "{\n  \"ошибка\": \"правка\"\n}");
  EXPECT_EQ(serialize_dictionary(make({{"a", "b"}, {"c", "d"}})),
            "{\n  \"a\": \"b\",\n  \"c\": \"d\"\n}");
}

TEST(SerializeDictionaryTest, OnlyTheEscapesJsonRequires) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
      {"/ \x7f", "/ \x7f"},
      {"ёЖ \u2028 \U0001F600", "ёЖ \u2028 \U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_dictionary(make({{"k", c.value}})), "{\n  \"k\": \"" + c.written + "\"\n}");
  }
}

TEST(SaveDictionaryTest, WritesTheRequestedLineEnds) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  const CorrectionDictionary dictionary = make({{"сем", "7"}, {"a\nb", "c"}});
  save_dictionary(dictionary, file, LineEnd::lf);
  EXPECT_EQ(read_whole_file(file), "{\n  \"сем\": \"7\",\n  \"a\\nb\": \"c\"\n}");
  save_dictionary(dictionary, file, LineEnd::crlf);
  EXPECT_EQ(read_whole_file(file), "{\r\n  \"сем\": \"7\",\r\n  \"a\\nb\": \"c\"\r\n}");
  save_dictionary(CorrectionDictionary(), file, LineEnd::crlf);
  EXPECT_EQ(read_whole_file(file), "{}");
  EXPECT_EQ(snapshot(folder.path()).size(), 1u);
}

TEST(SaveDictionaryTest, SavedFileLoadsBackUnchanged) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  const Entries entries = {{" пробел ", "\"кавычки\" \\ \t"},
                           {std::string("ctl\x01\0", 5), "x"},
                           {"\U0001F600", "эмодзи"}};
  for (LineEnd line_end : {LineEnd::lf, LineEnd::crlf}) {
    save_dictionary(make(entries), file, line_end);
    const CorrectionDictionary loaded = load_dictionary(file);
    EXPECT_EQ(loaded.entries(), entries);
    EXPECT_EQ(loaded.unreadable_source(), std::nullopt);
  }
}

TEST(SaveDictionaryTest, FailureThrowsAndWritesNothing) {
  test::TempFolder folder;
  put(folder.path() / "plain", "x");
  EXPECT_THROW(save_dictionary(make({{"a", "b"}}), folder.path() / "plain" / "dictionary.json"),
               FileError);
  EXPECT_EQ(snapshot(folder.path()), (std::map<std::string, std::string>{{"plain", "x"}}));
}

struct LoadCase {
  const char* name;
  std::string content;
  Entries expected;
  bool unreadable;
};

void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.name;
}

class LoadDictionaryTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadDictionaryTest, ReadsLenientlyAndNeverChangesTheFile) {
  const LoadCase& c = GetParam();
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  put(file, c.content);
  const auto before = snapshot(folder.path());
  const CorrectionDictionary dictionary = load_dictionary(file);
  EXPECT_EQ(dictionary.entries(), c.expected);
  EXPECT_EQ(dictionary.unreadable_source().has_value(), c.unreadable);
  EXPECT_EQ(snapshot(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDictionaryTest,
    ::testing::Values(
        LoadCase{"plain", "{\n  \"a\": \"b\",\n  \"в\": \"г\"\n}", {{"a", "b"}, {"в", "г"}}, false},
        LoadCase{"crlf", "{\r\n  \"a\": \"b\"\r\n}", {{"a", "b"}}, false},
        LoadCase{"empty_object", "{}", {}, false}, LoadCase{"array", "[]", {}, true},
        LoadCase{"number", "42", {}, true}, LoadCase{"string", "\"a\"", {}, true},
        LoadCase{"empty_file", "", {}, true},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\": \"b\"}", {}, true},
        LoadCase{"invalid_utf8", "{\"a\": \"\xff\"}", {}, true},
        LoadCase{"overlong_utf8", "{\"a\": \"\xc0\xaf\"}", {}, true},
        LoadCase{"invalid_json", "{\"a\": \"b\",}", {}, true},
        LoadCase{"trailing_text", "{\"a\": \"b\"} x", {}, true},
        LoadCase{"lone_surrogate_escape", "{\"a\": \"\\ud800\"}", {}, true},
        LoadCase{"blank_value", "{\"a\": \"   \", \"b\": \"c\"}", {{"b", "c"}}, false},
        LoadCase{"blank_key", "{\" \\u3000\": \"x\"}", {}, false},
        LoadCase{"untrimmed_kept", "{\" a \": \" b \"}", {{" a ", " b "}}, false},
        LoadCase{"integer", "{\"a\": 5, \"b\": -12}", {{"a", "5"}, {"b", "-12"}}, false},
        LoadCase{"other_values",
                 "{\"f\": 2.5, \"t\": true, \"n\": null, \"l\": [1, \"x\"], \"o\": {\"k\": \"v\"}}",
                 {{"f", "2.5"},
                  {"t", "true"},
                  {"n", "null"},
                  {"l", "[1,\"x\"]"},
                  {"o", "{\"k\":\"v\"}"}},
                 false},
        LoadCase{"nested_keys_are_not_members",
                 "{\"a\": {\"b\": \"c\"}, \"d\": \"e\"}",
                 {{"a", "{\"b\":\"c\"}"}, {"d", "e"}},
                 false},
        LoadCase{"repeat_first_place_last_value",
                 "{\"a\": \"1\", \"b\": \"2\", \"a\": \"3\"}",
                 {{"a", "3"}, {"b", "2"}},
                 false},
        LoadCase{"repeat_ending_blank", "{\"a\": \"1\", \"a\": \" \"}", {}, false},
        LoadCase{"repeat_starting_blank",
                 "{\"a\": \" \", \"b\": \"2\", \"a\": \"x\"}",
                 {{"a", "x"}, {"b", "2"}},
                 false},
        LoadCase{"escapes", "{\"\\u0041\\n\": \"\\\"\\\\\\/\"}", {{"A\n", "\"\\/"}}, false}),
    zt::test::NameOfCase());

TEST(LoadDictionaryTest, MissingFileOrFolderGivesEmptyDictionary) {
  test::TempFolder folder;
  const CorrectionDictionary missing = load_dictionary(folder.path() / "dictionary.json");
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(missing.unreadable_source(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder.path()));

  fs::create_directory(folder.path() / "dictionary.json");
  const CorrectionDictionary folder_in_place = load_dictionary(folder.path() / "dictionary.json");
  EXPECT_EQ(folder_in_place.size(), 0u);
  EXPECT_EQ(folder_in_place.unreadable_source(), folder.path() / "dictionary.json");
}

std::vector<std::string> set_aside_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [name, content] : snapshot(folder)) {
    if (name != "dictionary.json") names.push_back(name);
  }
  return names;
}

// "dictionary.unreadable-YYYYMMDD-HHMMSS.json", with "-N" before ".json" when that name was taken.
bool is_set_aside_name(const std::string& name) {
  const std::string prefix = "dictionary.unreadable-";
  const std::string extension = ".json";
  if (!name.starts_with(prefix) || !name.ends_with(extension)) return false;
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view view(middle);
  if (view.size() < 15 || !digits(view.substr(0, 8)) || view[8] != '-' ||
      !digits(view.substr(9, 6))) {
    return false;
  }
  return view.size() == 15 || (view[15] == '-' && digits(view.substr(16)));
}

TEST(SetAsideTest, UnreadableFileIsKeptUnderANewNameBeforeTheFirstSave) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  const std::string broken = "{\"важное\": \"слово\",";
  put(file, broken);
  CorrectionDictionary dictionary = load_dictionary(file);
  dictionary.store("a", "b");
  save_dictionary(dictionary, file, LineEnd::lf);

  auto files = snapshot(folder.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["dictionary.json"], "{\n  \"a\": \"b\"\n}");
  const std::vector<std::string> aside = set_aside_names(folder.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(is_set_aside_name(aside[0])) << aside[0];
  EXPECT_EQ(files[aside[0]], broken);

  // The file is the program's own now: later saves simply replace it.
  dictionary.store("c", "d");
  save_dictionary(dictionary, file, LineEnd::lf);
  EXPECT_EQ(snapshot(folder.path()).size(), 2u);
  EXPECT_EQ(dictionary.unreadable_source(), std::nullopt);
}

TEST(SetAsideTest, EachUnreadableFileGetsItsOwnName) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  const std::string contents[] = {"[1]", "[2]", "[3]"};
  for (const std::string& content : contents) {
    put(file, content);
    save_dictionary(load_dictionary(file), file);
  }
  std::vector<std::string> kept;
  for (const std::string& name : set_aside_names(folder.path())) {
    kept.push_back(*read_whole_file(folder.path() / name));
    EXPECT_TRUE(is_set_aside_name(name)) << name;
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("[1]", "[2]", "[3]"));
  EXPECT_EQ(read_whole_file(file), "{}");
}

TEST(SetAsideTest, FileBrokenOrRepairedSinceLoadingIsKept) {
  struct Case {
    const char* name;
    std::string at_load;
    std::string at_save;
  };
  // Broken after a good load: its entries may differ from memory. Readable only at save time
  // after an unreadable load: its entries never reached memory.
  const Case cases[] = {{"broken since", "{\"a\": \"b\"}", "{\"a\": "},
                        {"repaired since", "{\"a\": ", "{\"x\": \"y\"}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    const fs::path file = folder.path() / "dictionary.json";
    put(file, c.at_load);
    const CorrectionDictionary dictionary = load_dictionary(file);
    put(file, c.at_save);
    save_dictionary(dictionary, file);
    const std::vector<std::string> aside = set_aside_names(folder.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_whole_file(folder.path() / aside[0]), c.at_save);
  }
}

TEST(SetAsideTest, ReadableFileIsReplacedWithoutACopy) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "dictionary.json";
  put(file, "{\"a\": \"b\", \"пусто\": \" \"}");
  CorrectionDictionary dictionary = load_dictionary(file);
  dictionary.remove("a");
  save_dictionary(dictionary, file, LineEnd::lf);
  EXPECT_EQ(snapshot(folder.path()),
            (std::map<std::string, std::string>{{"dictionary.json", "{}"}}));
}

TEST(ApplyDictionaryTest, LongestKeyFirstThenDictionaryOrder) {
  struct Case {
    const char* name;
    Entries entries;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"longer first", {{"семь", "7"}, {"сем", "7"}}, "семь сем", "7 7"},
      {"longer first, reversed order", {{"сем", "7"}, {"семь", "7"}}, "семь сем", "7 7"},
      {"chain in order", {{"a", "b"}, {"b", "c"}}, "a", "c"},
      {"chain against order", {{"b", "c"}, {"a", "b"}}, "a", "b"},
      {"no self rescan", {{"a", "aa"}}, "a a", "aa aa"},
      {"case-sensitive", {{"мир", "свет"}}, "Мир мир", "Мир свет"},
      {"length in code points", {{"ёж", "X"}, {"abc", "Y"}}, "abcёж", "YX"},
      {"empty dictionary", {}, " как есть ", " как есть "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TranscriptSegment> result =
        apply_dictionary(make(c.entries), {{1.5, 2.25, c.text}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], (TranscriptSegment{1.5, 2.25, c.expected}));
  }
}

TEST(ApplyDictionaryTest, KeepsEveryPositionIncludingBlankSegments) {
  const std::vector<TranscriptSegment> input = {
      {0.0, 1.0, "сем"}, {1.0, 2.0, ""}, {2.0, 3.0, "  "}, {3.0, 4.5, "сем сем"}};
  EXPECT_EQ(apply_dictionary(make({{"сем", "7"}}), input),
            (std::vector<TranscriptSegment>{
                {0.0, 1.0, "7"}, {1.0, 2.0, ""}, {2.0, 3.0, "  "}, {3.0, 4.5, "7 7"}}));
  EXPECT_EQ(apply_dictionary(CorrectionDictionary(), input), input);
}

}  // namespace
}  // namespace app
