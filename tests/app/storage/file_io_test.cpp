#include "app/storage/file_io.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using transcriber_core::path_from_utf8;

std::set<fs::path> names_in(const fs::path& folder) {
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

void put(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

TEST(LineEndTest, ConvertsEveryLineFeed) {
  struct Case {
    std::string text, lf, crlf;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a", "a", "a"},
      {"a\nb\n", "a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\n\n", "\r\n\r\n"},
      {"{\n  \"к\": \"в\"\n}", "{\n  \"к\": \"в\"\n}", "{\r\n  \"к\": \"в\"\r\n}"}};
  for (const Case& c : cases) {
    EXPECT_EQ(to_line_ends(c.text, LineEnd::lf), c.lf);
    EXPECT_EQ(to_line_ends(c.text, LineEnd::crlf), c.crlf);
  }
#ifdef _WIN32
  EXPECT_EQ(native_line_end(), LineEnd::crlf);
#else
  EXPECT_EQ(native_line_end(), LineEnd::lf);
#endif
}

TEST(WriteFileAtomicallyTest, CreatesAndReplacesWithExactBytesLeavingNoTemporary) {
  test::TempFolder folder;
  const fs::path file = folder.path() / path_from_utf8("словарь.json");
  const std::string contents[] = {"first", std::string("\0\r\n\xff", 4), "", "последний\r\n"};
  for (const std::string& bytes : contents) {
    write_file_atomically(file, bytes);
    EXPECT_EQ(read_whole_file(file), bytes);
    EXPECT_EQ(names_in(folder.path()), std::set<fs::path>{file.filename()});
  }
}

TEST(WriteFileAtomicallyTest, FailureThrowsNamesTheFileAndLeavesNoTemporary) {
  test::TempFolder folder;
  const fs::path regular = folder.path() / "plain.txt";
  put(regular, "old");
  // Each target's parent cannot hold a file: a missing folder, or a regular file.
  const fs::path targets[] = {folder.path() / "missing" / "out.txt", regular / "out.txt"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    try {
      write_file_atomically(target, "new");
      ADD_FAILURE() << "no exception";
    } catch (const FileError& error) {
      EXPECT_NE(std::string(error.what()).find("out.txt"), std::string::npos) << error.what();
      EXPECT_EQ(error.file(), target);
      EXPECT_TRUE(error.code());
    }
    EXPECT_EQ(names_in(folder.path()), std::set<fs::path>{"plain.txt"});
    EXPECT_EQ(read_whole_file(regular), "old");
  }
}

TEST(FailureTextTest, SaysWhyInTheProgramsWordsAndNamesThePath) {
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  const std::string reason = transcriber_core::failure_reason(full);
  const fs::path folder = path_from_utf8("/данные/папка");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"file system, with a path",
       failure_text(fs::filesystem_error("cannot create directory", folder, full)),
       "Не удалось обратиться к «" + transcriber_core::path_to_utf8(folder) + "»: " + reason},
      {"file system, no path", failure_text(fs::filesystem_error("space", full)),
       "Ошибка при работе с файлами: " + reason},
      {"the program's own", failure_text(FileError("Не удалось записать файл", folder, full)),
       "Не удалось записать файл «" + transcriber_core::path_to_utf8(folder) + "»: " + reason},
      {"any other", failure_text(std::runtime_error("своё")), "своё"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
  EXPECT_EQ(reason.rfind("на диске закончилось свободное место.\nСообщение системы: ", 0), 0u)
      << reason;
}

TEST(WriteFileAtomicallyTest, FailedReplaceKeepsTheOldTargetAndRemovesTheTemporary) {
  test::TempFolder folder;
  // A folder in the target's place accepts the temporary beside it but refuses the replacement.
  const fs::path target = folder.path() / "target";
  fs::create_directory(target);
  put(target / "kept.txt", "kept");
  EXPECT_THROW(write_file_atomically(target, "new"), FileError);
  EXPECT_EQ(names_in(folder.path()), std::set<fs::path>{"target"});
  EXPECT_EQ(read_whole_file(target / "kept.txt"), "kept");
}

TEST(WriteFileAtomicallyTest, SymbolicLinkStaysAndItsFileIsReplaced) {
  test::TempFolder folder;
  fs::create_directory(folder.path() / "real");
  const fs::path real = folder.path() / "real" / "dictionary.json";
  put(real, "old");
  const fs::path link = folder.path() / "dictionary.json";
  std::error_code error;
  fs::create_symlink(real, link, error);
  if (error) GTEST_SKIP() << "symbolic links unavailable here: " << error.message();
  write_file_atomically(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_whole_file(real), "new");
  EXPECT_EQ(names_in(folder.path() / "real"), std::set<fs::path>{"dictionary.json"});
}

#ifndef _WIN32
TEST(WriteFileAtomicallyTest, ReplacedFileKeepsItsPermissions) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "private.json";
  put(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file_atomically(file, "new");
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

TEST(ReadWholeFileTest, MissingOrFolderGivesNothing) {
  test::TempFolder folder;
  EXPECT_EQ(read_whole_file(folder.path() / "absent"), std::nullopt);
  EXPECT_EQ(read_whole_file(folder.path()), std::nullopt);
}

TEST(ReadWholeFileTest, ReadsLargeContentWhole) {
  test::TempFolder folder;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  put(folder.path() / "big.bin", bytes);
  EXPECT_EQ(read_whole_file(folder.path() / "big.bin"), bytes);
}

}  // namespace
}  // namespace app
