// Where the Silero weights come from: the file beside the program, the model cache, or the
// published address (a server on 127.0.0.1 here), and which files are passed over.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "download/download.h"
#include "golden.h"
#include "hub_server.h"
#include "integrity/sha256.h"
#include "temp_folder.h"
#include "vad/silero_weights.h"
#include "weights_file_fixture.h"

namespace recognizer::download {
namespace {

namespace fs = std::filesystem;
using app::test::TempFolder;
using vad::kSileroFileBytes;
using vad::kSileroFileSha256;
using zt::test::HubServer;
using zt::test::refusal_message;
using zt::test::write_weights_file;

const std::string kName(vad::kSileroFileName);

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Lookup {
  TempFolder folder;
  fs::path portable = folder.path() / "program" / "models" / kName;
  fs::path cache = folder.path() / "data" / "models";
  HubServer server;
  ModelOptions options;

  explicit Lookup(std::string served) : server("", "", {{kName, {std::move(served), false}}}) {
    options.vad_weights = portable;
    options.download_root = cache;
    options.vad_weights_url = server.base_url() + "/content/" + kName;
  }
};

TEST(SileroWeightsLookup, WithoutWeightsSaysWhy) {
  Lookup lookup("not the weights");
  lookup.options.local_files_only = true;
  EXPECT_NE(refusal_message([&] {
              recognizer::download::locate_vad_weights(lookup.options);
            }).find("скачивание запрещено"),
            std::string::npos);
  EXPECT_TRUE(lookup.server.requests().empty());

  lookup.options.local_files_only = false;
  lookup.options.download_root.clear();
  EXPECT_NE(refusal_message([&] {
              recognizer::download::locate_vad_weights(lookup.options);
            }).find("не указана"),
            std::string::npos);

  // The server's file is not the published one: nothing is kept.
  lookup.options.download_root = lookup.cache;
  const std::string message =
      refusal_message([&] { recognizer::download::locate_vad_weights(lookup.options); });
  EXPECT_NE(message.find(kName), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(lookup.cache / kName));
  EXPECT_FALSE(fs::exists(lookup.cache / (kName + ".incomplete")));

  lookup.options.vad_weights_url = lookup.server.base_url() + "/content/nothing-here.onnx";
  EXPECT_NE(refusal_message([&] {
              recognizer::download::locate_vad_weights(lookup.options);
            }).find("404"),
            std::string::npos);
}

TEST(SileroWeightsLookup, TakesThePortableFileThenTheCacheThenFetches) {
  ZT_REQUIRE_GOLDEN(golden);
  const std::string published = read(golden / "pipeline" / "vad" / "silero_vad_v6.onnx");
  ASSERT_EQ(published.size(), kSileroFileBytes);
  Lookup lookup(published);
  const auto requests = [&] { return lookup.server.requests().size(); };

  write_weights_file(lookup.portable, published);
  EXPECT_EQ(recognizer::download::locate_vad_weights(lookup.options), lookup.portable);
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(lookup.cache / kName));

  // A damaged file beside the program is passed over; the first transfer breaks halfway and
  // is resumed.
  write_weights_file(lookup.portable, std::string(kSileroFileBytes, '\0'));
  lookup.server.cut_transfers(kName, kSileroFileBytes / 2, 1);
  EXPECT_EQ(recognizer::download::locate_vad_weights(lookup.options), lookup.cache / kName);
  EXPECT_EQ(integrity::sha256_of_file(lookup.cache / kName), kSileroFileSha256);
  EXPECT_EQ(requests(), 2u);
  EXPECT_FALSE(lookup.server.requests().back().range.empty());

  fs::remove(lookup.portable);
  lookup.server.clear_requests();
  EXPECT_EQ(recognizer::download::locate_vad_weights(lookup.options), lookup.cache / kName);
  EXPECT_EQ(requests(), 0u);

  // A damaged cached copy is fetched again.
  write_weights_file(lookup.cache / kName, std::string(kSileroFileBytes, '\0'));
  EXPECT_EQ(recognizer::download::locate_vad_weights(lookup.options), lookup.cache / kName);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(integrity::sha256_of_file(lookup.cache / kName), kSileroFileSha256);
}

}  // namespace
}  // namespace recognizer::download
