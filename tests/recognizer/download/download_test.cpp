#include "download/download.h"

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/hub_cache.h"
#include "hub_server.h"
#include "loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using recognizer::ModelOptions;
using recognizer::RecognizerError;
using recognizer::download::ensure_model;
using recognizer::download::repositories_for;
using ::testing::HasSubstr;
using zt::test::HubServer;

constexpr const char* kRepo = "Systran/faster-whisper-small";
constexpr const char* kCommit = "536b0662742c02347bc0e980a01041f333bce120";

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, HubServer::File> model_files() {
  return {{"model.bin", {random_bytes(300000, 1), true}},
          {"config.json", {R"({"lang_ids": [50259]})", false}},
          {"tokenizer.json", {R"({"model": {"type": "BPE"}})", true}},
          {"vocabulary.txt", {"!\n\"\n\n<|endoftext|>\n", false}},
          {"README.md", {"# model card", false}},
          {".gitattributes", {"*.bin filter=lfs", false}}};
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("hub_cache_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  ModelOptions options(bool local_files_only = false) const {
    ModelOptions o;
    o.download_root = root_;
    o.local_files_only = local_files_only;
    o.hub_base_url = server_.base_url();
    return o;
  }
  fs::path repository() const { return root_ / "models--Systran--faster-whisper-small"; }
  fs::path snapshot() const { return repository() / "snapshots" / kCommit; }
  std::vector<HubServer::Request> content_gets(const std::string& name) const {
    std::vector<HubServer::Request> out;
    for (const auto& r : server_.requests())
      if (r.method == "GET" && r.path == "/content/" + name) out.push_back(r);
    return out;
  }
  std::string failure_of(const ModelOptions& o) const {
    try {
      ensure_model("small", o);
    } catch (const RecognizerError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  fs::path root_;
  HubServer server_{kRepo, kCommit, model_files()};
};

TEST_F(Download, FetchesTheModelFilesIntoTheHubCacheLayout) {
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  EXPECT_EQ(read_file(repository() / "refs" / "main"), kCommit);
  const auto files = model_files();
  for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.txt"})
    EXPECT_EQ(read_file(snapshot() / name), files.at(name).content) << name;
  // Snapshot entries link to blobs named by the file's identity: the SHA-256 for large files.
  const std::string sha = HubServer::sha256(files.at("model.bin").content);
  if (fs::is_symlink(snapshot() / "model.bin")) {
    EXPECT_EQ(fs::read_symlink(snapshot() / "model.bin"), fs::path("../../blobs") / sha);
    EXPECT_TRUE(fs::is_regular_file(repository() / "blobs" / sha));
  } else {
#ifndef _WIN32
    ADD_FAILURE() << "the snapshot's model.bin is not a link to its blob";
#endif
    // Windows makes symbolic links only for administrators and in developer mode: the file itself
    // then stands in the snapshot.
    EXPECT_TRUE(fs::is_regular_file(snapshot() / "model.bin"));
  }
  EXPECT_FALSE(fs::exists(snapshot() / "README.md"));
  EXPECT_FALSE(fs::exists(snapshot() / ".gitattributes"));
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
  for (const auto& request : server_.requests())
    EXPECT_THAT(request.path, ::testing::Not(HasSubstr("README")));
}

TEST_F(Download, ResumesABrokenTransferFromWhereItStopped) {
  server_.cut_transfers("model.bin", 100000, 1);
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  EXPECT_EQ(read_file(snapshot() / "model.bin"), model_files().at("model.bin").content);
  const auto gets = content_gets("model.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].range, "");
  EXPECT_EQ(gets[1].range, "bytes=100000-");
}

TEST_F(Download, KeepsWhatArrivedAndResumesOnTheNextRun) {
  server_.cut_transfers("model.bin", 1000, 1000);
  EXPECT_THAT(failure_of(options()), HasSubstr("Не удалось загрузить модель"));
  const auto partial_gets = content_gets("model.bin");
  ASSERT_FALSE(partial_gets.empty());
  const std::string sha = HubServer::sha256(model_files().at("model.bin").content);
  const fs::path partial = repository() / "blobs" / (sha + ".incomplete");
  ASSERT_TRUE(fs::exists(partial));
  const auto held = fs::file_size(partial);
  EXPECT_EQ(held, 1000u * partial_gets.size());
  EXPECT_FALSE(fs::exists(snapshot() / "model.bin"));
  EXPECT_THAT(failure_of(options(true)), HasSubstr("Не удалось загрузить модель"));

  server_.cut_transfers("model.bin", 0, 0);
  server_.clear_requests();
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  const auto gets = content_gets("model.bin");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(read_file(snapshot() / "model.bin"), model_files().at("model.bin").content);
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, StartsOverWhenTheServerSendsTheWholeFileInsteadOfTheRest) {
  server_.cut_transfers("model.bin", 100000, 1);
  server_.ignore_ranges();
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  EXPECT_EQ(read_file(snapshot() / "model.bin"), model_files().at("model.bin").content);
  const auto gets = content_gets("model.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].range, "bytes=100000-");
}

TEST_F(Download, RejectsAFileWhoseContentDoesNotMatchItsDigest) {
  server_.corrupt("model.bin");
  const std::string message = failure_of(options());
  EXPECT_THAT(message, HasSubstr("Не удалось загрузить модель"));
  EXPECT_THAT(message, HasSubstr("model.bin"));
  EXPECT_THAT(message, HasSubstr("повреждён"));
  const std::string sha = HubServer::sha256(model_files().at("model.bin").content);
  EXPECT_FALSE(fs::exists(repository() / "blobs" / sha));
  EXPECT_FALSE(fs::exists(repository() / "blobs" / (sha + ".incomplete")));
  EXPECT_FALSE(fs::exists(snapshot() / "model.bin"));
  EXPECT_FALSE(fs::exists(repository() / "refs" / "main"));
  EXPECT_THAT(failure_of(options(true)), HasSubstr("её нет в папке кэша"));
}

TEST_F(Download, ACompleteCacheIsUsedWithoutAnyNetworkAccess) {
  ASSERT_EQ(ensure_model("small", options()), snapshot());
  server_.clear_requests();
  EXPECT_EQ(ensure_model("small", options(true)), snapshot());
  EXPECT_EQ(ensure_model("small", options(false)), snapshot());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Download, FindsACacheOfPlainFilesLaidOutByAnotherTool) {
  const fs::path other = repository() / "snapshots" / "0123abcd";
  fs::create_directories(other);
  fs::create_directories(repository() / "refs");
  std::ofstream(repository() / "refs" / "main") << "0123abcd\n";
  for (const auto& [name, file] : model_files()) std::ofstream(other / name) << file.content;
  EXPECT_EQ(ensure_model("small", options(true)), other);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Download, TakesACachedSnapshotOnlyWhenTheEngineCouldLoadIt) {
  const fs::path other = repository() / "snapshots" / "0123abcd";
  fs::create_directories(repository() / "refs");
  std::ofstream(repository() / "refs" / "main") << "0123abcd\n";
  const struct {
    const char* name;
    const char* left_out;
    const char* added;
    bool complete;
  } cases[] = {{"json_vocabulary", "vocabulary.txt", "vocabulary.json", true},
               {"no_tokenizer", "tokenizer.json", nullptr, false},
               {"no_vocabulary", "vocabulary.txt", nullptr, false}};
  for (const auto& c : cases) {
    fs::remove_all(other);
    fs::create_directories(other);
    for (const auto& [name, file] : model_files())
      if (name != c.left_out) std::ofstream(other / name) << file.content;
    if (c.added != nullptr) std::ofstream(other / c.added) << "[]";
    if (c.complete) {
      EXPECT_EQ(ensure_model("small", options(true)), other) << c.name;
    } else {
      EXPECT_THAT(failure_of(options(true)), HasSubstr("её нет в папке кэша")) << c.name;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Download, OfflineWithoutACacheSaysWhy) {
  const std::string message = failure_of(options(true));
  EXPECT_THAT(message, HasSubstr("Не удалось загрузить модель «small»"));
  EXPECT_THAT(message, HasSubstr("её нет в папке кэша"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Download, AnUnreachableServerSaysWhy) {
  ModelOptions o = options();
  o.hub_base_url = "http://127.0.0.1:" + std::to_string(zt::test::unused_loopback_port());
  EXPECT_THAT(failure_of(o), HasSubstr("Не удалось загрузить модель"));
}

TEST_F(Download, UsesOnlySecureAddressesBeyondThisMachine) {
  ModelOptions o = options();
  o.hub_base_url = "http://example.com";
  EXPECT_THAT(failure_of(o), HasSubstr("https"));
  o.hub_base_url = "ftp://127.0.0.1";
  EXPECT_THAT(failure_of(o), HasSubstr("https"));
}

TEST_F(Download, AMissingRepositoryIsReported) {
  EXPECT_THAT(
      [&] {
        try {
          ensure_model("tiny", options());
        } catch (const RecognizerError& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      HasSubstr("не найден"));
}

TEST(RepositoriesFor, NamesTheConvertedFolderThenThePublishedCheckpoint) {
  EXPECT_EQ(repositories_for("small"),
            (std::vector<std::string>{"Systran/faster-whisper-small", "openai/whisper-small"}));
  EXPECT_EQ(repositories_for("small.en").front(), "Systran/faster-whisper-small.en");
  EXPECT_EQ(repositories_for("owner/model"), std::vector<std::string>{"owner/model"});
  EXPECT_EQ(repositories_for("some-one/whisper_small.ru-v2"),
            std::vector<std::string>{"some-one/whisper_small.ru-v2"});
}

// Names that would reach outside the cache folder, or share a folder name with another
// repository there (models--a--b--c), are refused before any request.
TEST_F(Download, RefusesARepositoryIdOutsideTheHubsCharactersBeforeAnyRequest) {
  for (const std::string bad :
       {"", "../x", "a/b/c", "/abs", "sm all", "a\\b", "x/", "a/..", "a/.hidden", "a--b/c",
        "a/b--c", "-a/b", "a/b.", "a/b?c", "a/b:c", "владелец/модель", "a/b\nc"}) {
    ModelOptions o = options();
    try {
      recognizer::download::ensure_model(bad, o);
      ADD_FAILURE() << bad;
    } catch (const RecognizerError& e) {
      EXPECT_THAT(e.what(), ::testing::AnyOf(HasSubstr("не является именем"),
                                             HasSubstr("Неизвестная модель")))
          << bad;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
