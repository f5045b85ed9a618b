// Fetching by size name and by repository id from a hub shaped like the one this project's
// machines reach: the converted repositories refused, the makers' checkpoints served in the
// transformers layout with their files answered in place.

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/download.h"
#include "hub_server.h"
#include "loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using recognizer::ModelHubUnreachable;
using recognizer::ModelOptions;
using recognizer::RecognizerError;
using recognizer::download::ensure_model;
using ::testing::HasSubstr;
using ::testing::Not;
using zt::test::HubServer;

constexpr const char* kConverted = "Systran/faster-whisper-small";
constexpr const char* kPublished = "openai/whisper-small";
constexpr const char* kCommit = "973afd24965f72e36ca33b3055d56a652f456b4d";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A transformers checkpoint as the makers publish it, with the files for other frameworks that
// must not be fetched.
std::map<std::string, HubServer::File> checkpoint_files() {
  return {{"config.json", {R"({"model_type": "whisper", "num_mel_bins": 80})", false}},
          {"generation_config.json", {R"({"no_timestamps_token_id": 50363})", false}},
          {"tokenizer.json", {R"({"model": {"type": "BPE"}, "added_tokens": []})", false}},
          {"preprocessor_config.json", {R"({"feature_size": 80})", false}},
          {"model.safetensors", {std::string(200000, '\x11'), true}},
          {"pytorch_model.bin", {std::string(50000, '\x22'), true}},
          {"tf_model.h5", {std::string(50000, '\x33'), true}},
          {"flax_model.msgpack", {std::string(50000, '\x44'), true}},
          {"vocab.json", {"{}", false}},
          {"merges.txt", {"#version: 0.2", false}},
          {"README.md", {"# model card", false}}};
}

// Every file under `root` with its content.
std::map<fs::path, std::string> contents(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
  return files;
}

class HubLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("hub_layouts_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_.refuse(kConverted, 403);
    server_.add_repository(kPublished, kCommit, checkpoint_files());
    server_.serve_large_in_place();
  }
  void TearDown() override { fs::remove_all(root_); }

  ModelOptions options() const {
    ModelOptions o;
    o.download_root = root_;
    o.hub_base_url = server_.base_url();
    return o;
  }
  fs::path snapshot() const {
    return root_ / "models--openai--whisper-small" / "snapshots" / kCommit;
  }
  std::string failure_of(const std::string& model, const ModelOptions& o) const {
    try {
      ensure_model(model, o);
    } catch (const RecognizerError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error for " << model;
    return {};
  }

  fs::path root_;
  HubServer server_{"community/whisper-small-ru", "1111aaaa", {}};
};

TEST_F(HubLayouts, FallsBackToThePublishedCheckpointAndFetchesOnlyWhatItNeeds) {
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  const auto files = checkpoint_files();
  for (const char* name : {"config.json", "generation_config.json", "tokenizer.json",
                           "preprocessor_config.json", "model.safetensors"})
    EXPECT_EQ(read_file(snapshot() / name), files.at(name).content) << name;
  for (const auto& request : server_.requests()) {
    for (const char* unwanted :
         {"pytorch_model", "tf_model", "flax_model", "vocab.json", "merges.txt", "README"})
      EXPECT_THAT(request.path, Not(HasSubstr(unwanted)));
  }
  // A second start finds it without asking the hub anything.
  server_.clear_requests();
  EXPECT_EQ(ensure_model("small", options()), snapshot());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HubLayouts, FetchesTheShardsTheIndexNames) {
  auto files = checkpoint_files();
  files.erase("model.safetensors");
  files["model.safetensors.index.json"] = {
      R"({"metadata": {}, "weight_map": {"a": "model-00001-of-00002.safetensors",
          "b": "model-00002-of-00002.safetensors", "c": "model-00001-of-00002.safetensors"}})",
      false};
  files["model-00001-of-00002.safetensors"] = {std::string(70000, '\x55'), true};
  files["model-00002-of-00002.safetensors"] = {std::string(80000, '\x66'), true};
  files["model-00003-of-00003.safetensors"] = {std::string(10, '\x77'), true};
  server_.add_repository("community/whisper-small-ru", "1111aaaa", files);
  const fs::path snapshot = ensure_model("community/whisper-small-ru", options());
  EXPECT_EQ(snapshot, root_ / "models--community--whisper-small-ru" / "snapshots" / "1111aaaa");
  EXPECT_EQ(read_file(snapshot / "model-00001-of-00002.safetensors"), std::string(70000, '\x55'));
  EXPECT_EQ(read_file(snapshot / "model-00002-of-00002.safetensors"), std::string(80000, '\x66'));
  EXPECT_FALSE(fs::exists(snapshot / "model-00003-of-00003.safetensors"));
}

// A shard name from the index becomes a path: one that climbs out of the snapshot, or is
// absolute, stops the download before anything is written outside the cache.
TEST_F(HubLayouts, RefusesAShardNameThatLeavesTheSnapshot) {
  for (const std::string bad : {"../../../escaped.safetensors", "/tmp/escaped.safetensors",
                                "sub/../../../../escaped.safetensors", "C:/escaped.safetensors",
                                "..\\\\..\\\\escaped.safetensors", "sub//x.safetensors"}) {
    auto files = checkpoint_files();
    files.erase("model.safetensors");
    files["model.safetensors.index.json"] = {nlohmann::json{{"weight_map", {{"a", bad}}}}.dump(),
                                             false};
    server_.add_repository("community/whisper-small-ru", "1111aaaa", files);
    EXPECT_THAT(failure_of("community/whisper-small-ru", options()), HasSubstr("имя файла")) << bad;
  }
  for (const auto& request : server_.requests())
    EXPECT_THAT(request.path, Not(HasSubstr("escaped")));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped.safetensors"));
}

TEST_F(HubLayouts, ARefusedRepositoryIdSaysSoInRussian) {
  server_.refuse("community/whisper-small-ru", 403);
  const std::string message = failure_of("community/whisper-small-ru", options());
  EXPECT_THAT(message, HasSubstr("Не удалось загрузить модель «community/whisper-small-ru»"));
  EXPECT_THAT(message, HasSubstr("недоступен (HTTP 403)"));
  EXPECT_THAT(failure_of("nobody/nothing", options()),
              HasSubstr("не найден на сервере (HTTP 404)"));
  // Both of a size name's repositories refused: each is named.
  server_.refuse(kPublished, 403);
  const std::string both = failure_of("small", options());
  EXPECT_THAT(both, HasSubstr(kConverted));
  EXPECT_THAT(both, HasSubstr(kPublished));
}

TEST_F(HubLayouts, AnUnreachableHubIsToldApartWithTheLibraryTextAsDetail) {
  ModelOptions o = options();
  o.hub_base_url = "http://127.0.0.1:" + std::to_string(zt::test::unused_loopback_port());
  try {
    ensure_model("small", o);
    ADD_FAILURE() << "no error";
  } catch (const ModelHubUnreachable& e) {
    EXPECT_THAT(e.what(), HasSubstr("нет связи с сервером моделей"));
    EXPECT_THAT(e.what(), Not(HasSubstr("onnect")));
    EXPECT_FALSE(e.detail().empty());
  }
}

// Whatever goes wrong, what the cache held before is still there, byte for byte.
TEST_F(HubLayouts, NothingInTheCacheIsLostOnAFailure) {
  const fs::path other = root_ / "models--openai--whisper-tiny" / "snapshots" / "abc";
  fs::create_directories(other);
  std::ofstream(other / "model.safetensors", std::ios::binary) << "tiny weights";
  std::ofstream(other / "config.json", std::ios::binary) << "{}";
  const fs::path refs = root_ / "models--openai--whisper-small" / "refs";
  fs::create_directories(refs);
  std::ofstream(refs / "main", std::ios::binary) << "0000old";
  const fs::path old = root_ / "models--openai--whisper-small" / "snapshots" / "0000old";
  fs::create_directories(old);
  std::ofstream(old / "config.json", std::ios::binary) << R"({"old": true})";

  const struct {
    const char* name;
    void (*arrange)(HubServer&);
  } failures[] = {
      {"refused", [](HubServer& s) { s.refuse(kPublished, 404); }},
      {"corrupted", [](HubServer& s) { s.corrupt("model.safetensors"); }},
      {"cut short", [](HubServer& s) { s.cut_transfers("model.safetensors", 1000, 1000); }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const auto before = contents(root_);
    HubServer server{kConverted, "2222", {}};
    server.refuse(kConverted, 403);
    server.add_repository(kPublished, kCommit, checkpoint_files());
    server.serve_large_in_place();
    failure.arrange(server);
    ModelOptions o = options();
    o.hub_base_url = server.base_url();
    EXPECT_THROW(ensure_model("small", o), RecognizerError);
    const auto after = contents(root_);
    for (const auto& [path, content] : before) {
      ASSERT_TRUE(after.count(path)) << path;
      EXPECT_EQ(after.at(path), content) << path;
    }
    EXPECT_EQ(read_file(refs / "main"), "0000old");
  }
}

}  // namespace
