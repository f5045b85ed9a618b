#include "integrity/sha256.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using recognizer::integrity::Sha256;

std::string digest(const std::string& text) {
  Sha256 sha;
  sha.update(text);
  return sha.hex_digest();
}

TEST(Sha256, MatchesTheStandardTestVectors) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, GivesTheSameDigestWhateverTheChunking) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 7));
  const std::string whole = digest(text);
  for (const size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    Sha256 sha;
    for (size_t at = 0; at < text.size(); at += step) sha.update(text.substr(at, step));
    EXPECT_EQ(sha.hex_digest(), whole) << step;
  }
  const auto file = std::filesystem::path(::testing::TempDir()) / "sha256_input.bin";
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_EQ(recognizer::integrity::sha256_of_file(file), whole);
  std::filesystem::remove(file);
}

}  // namespace
