#include "tokenizer/tokenizer.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"

namespace {

using recognizer::RecognizerError;
using recognizer::tokenizer::byte_to_symbol;
using recognizer::tokenizer::Tokenizer;
using recognizer::tokenizer::utf8_lossy;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string symbols_of(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) out += byte_to_symbol(static_cast<uint8_t>(c));
  return out;
}

// A small Whisper-shaped tokenizer: the 256 byte tokens in byte order, the merges needed to spell
// a few Russian and English words, an empty token, then the special tokens.
struct SmallTokenizer {
  std::vector<std::string> vocabulary;
  nlohmann::json json;

  explicit SmallTokenizer(const std::vector<std::string>& words) {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    const auto add = [&](const std::string& token) {
      if (vocab.contains(token)) return;
      vocab[token] = vocabulary.size();
      vocabulary.push_back(token);
    };
    for (int b = 0; b < 256; ++b) add(byte_to_symbol(static_cast<uint8_t>(b)));
    // Each word is built left to right, one byte at a time, so its whole form is one token.
    for (const auto& word : words) {
      std::string prefix = byte_to_symbol(static_cast<uint8_t>(word[0]));
      for (size_t i = 1; i < word.size(); ++i) {
        const std::string next = byte_to_symbol(static_cast<uint8_t>(word[i]));
        if (!vocab.contains(prefix + next)) {
          merges.push_back(prefix + " " + next);
          add(prefix + next);
        }
        prefix += next;
      }
    }
    add("");
    for (const char* special :
         {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|ru|>", "<|translate|>",
          "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
          "<|notimestamps|>", "<|0.00|>", "<|0.02|>"})
      vocabulary.push_back(special);
    json = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  }

  Tokenizer make() const { return Tokenizer(vocabulary, json.dump()); }
};

const std::vector<std::string> kWords = {" Привет", " мир", " Hello", " world", "  "};

TEST(Tokenizer, RoundTripsRussianAndEnglishText) {
  const Tokenizer tokenizer = SmallTokenizer(kWords).make();
  for (const std::string text : {" Привет, мир!", " Hello, world.", "Привет мир и Hello world",
                                 "  \n\tпробелы   \n", "ёЁ 123 ½ café ♪♪ 日本 😀", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(text)), text);
  }
}

TEST(Tokenizer, MergesWholeWordsButNeverAcrossPieces) {
  const SmallTokenizer small(kWords);
  const Tokenizer tokenizer = small.make();
  const int privet = *tokenizer.token_id(symbols_of(" Привет"));
  const int world = *tokenizer.token_id(symbols_of(" world"));
  const int comma = *tokenizer.token_id(",");
  EXPECT_THAT(tokenizer.encode(" Привет, world"), ElementsAre(privet, comma, world));
  // Without its leading space the word has no merges: one token per byte.
  EXPECT_EQ(tokenizer.encode("Привет").size(), std::string("Привет").size());
  EXPECT_THAT(tokenizer.encode(" worlds"), ElementsAre(world, *tokenizer.token_id("s")));
  // A run of spaces leaves its last space to the word after it: "  " is a token, but the three
  // spaces before " world" split as "  " + " world".
  const int two_spaces = *tokenizer.token_id(symbols_of("  "));
  EXPECT_THAT(tokenizer.encode("   world"), ElementsAre(two_spaces, world));
  EXPECT_THAT(tokenizer.encode("a  "), ElementsAre(*tokenizer.token_id("a"), two_spaces));
}

TEST(Tokenizer, SplitsContractionsDigitsAndSymbolsAsSeparatePieces) {
  // With every pair of the alphabet merged, each piece of the split becomes one token, so the
  // number of ids counts the pieces.
  std::vector<std::string> words;
  for (const std::string w :
       {"'s", "'ll", "don", "'t", "123", " 45", " ?!", "?!", " ab", "ab", "\n", " \n", "\n\n"})
    words.push_back(w);
  const Tokenizer tokenizer = SmallTokenizer(words).make();
  const auto pieces = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const int id : tokenizer.encode(text)) out.push_back(tokenizer.decode(std::vector{id}));
    return out;
  };
  EXPECT_THAT(pieces("don't"), ElementsAre("don", "'t"));
  EXPECT_THAT(pieces("'s'll"), ElementsAre("'s", "'ll"));
  EXPECT_THAT(pieces("ab 45?!"), ElementsAre("ab", " 45", "?!"));
  EXPECT_THAT(pieces("123 ?! ab"), ElementsAre("123", " ?!", " ab"));
  EXPECT_THAT(pieces("ab\n\nab"), ElementsAre("ab", "\n", "\n", "ab"));
  EXPECT_THAT(pieces("ab \n"), ElementsAre("ab", " \n"));
}

TEST(Tokenizer, DecodeJoinsCharactersSplitAcrossTokensAndReplacesLoneHalves) {
  const Tokenizer tokenizer = SmallTokenizer(kWords).make();
  const std::string ya = "я";  // two bytes, two byte tokens
  const int first = *tokenizer.token_id(byte_to_symbol(static_cast<uint8_t>(ya[0])));
  const int second = *tokenizer.token_id(byte_to_symbol(static_cast<uint8_t>(ya[1])));
  EXPECT_EQ(tokenizer.decode(std::vector{first, second}), "я");
  EXPECT_EQ(tokenizer.decode(std::vector{first}), "\uFFFD");
  EXPECT_EQ(tokenizer.decode(std::vector{second, first}), "\uFFFD\uFFFD");
}

TEST(Tokenizer, DecodeSkipsSpecialAndTimestampTokens) {
  const Tokenizer tokenizer = SmallTokenizer(kWords).make();
  std::vector<int> ids = tokenizer.encode(" Hello");
  ids.insert(ids.begin(), {tokenizer.sot(), tokenizer.timestamp_begin()});
  ids.push_back(tokenizer.timestamp_begin() + 1);
  ids.push_back(*tokenizer.token_id(""));
  ids.push_back(tokenizer.eot());
  ids.push_back(-5);
  ids.push_back(1 << 20);
  EXPECT_EQ(tokenizer.decode(ids), " Hello");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes, expected;
  };
  const std::string r = "\uFFFD";
  for (const auto& [bytes, expected] : std::vector<Case>{
           {"abc", "abc"},
           {"\xD0\xAF", "Я"},
           {"\xF0\x9F\x98\x80", "😀"},
           {"\xF0\x9F\x98", r},  // truncated four-byte character
           {"\xF0\x9F\x98"
            "a",
            r + "a"},                            // interrupted one
           {"\xE0\x80\xAF", r + r + r},          // overlong
           {"\xC0\xAF", r + r},                  // overlong two-byte form
           {"\xED\xA0\x80", r + r + r},          // surrogate
           {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
           {"\x80x\xFF", r + "x" + r},
           {"\xD0", r},
       }) {
    EXPECT_EQ(utf8_lossy(bytes), expected) << "bytes of size " << bytes.size();
  }
}

TEST(Tokenizer, SpecialTokensAndLanguagesComeFromTheVocabulary) {
  const Tokenizer tokenizer = SmallTokenizer(kWords).make();
  const int sot = *tokenizer.token_id("<|startoftranscript|>");
  EXPECT_EQ(tokenizer.sot(), sot);
  EXPECT_EQ(tokenizer.eot(), sot - 1);
  EXPECT_EQ(tokenizer.translate(), sot + 3);
  EXPECT_EQ(tokenizer.no_speech(), *tokenizer.token_id("<|nocaptions|>"));
  EXPECT_EQ(tokenizer.timestamp_begin(), *tokenizer.token_id("<|0.00|>"));
  EXPECT_TRUE(tokenizer.is_timestamp(*tokenizer.token_id("<|0.02|>")));
  EXPECT_FALSE(tokenizer.is_timestamp(tokenizer.no_timestamps()));
  EXPECT_TRUE(tokenizer.is_multilingual());
  EXPECT_THAT(tokenizer.language_codes(), ElementsAre("en", "ru"));
  EXPECT_EQ(tokenizer.language_token("ru"), sot + 2);
  EXPECT_EQ(tokenizer.language_code(sot + 1), "en");
  EXPECT_EQ(tokenizer.language_code(tokenizer.translate()), std::nullopt);
  EXPECT_THAT(tokenizer.sot_sequence("ru", "transcribe"),
              ElementsAre(sot, sot + 2, tokenizer.transcribe()));
  EXPECT_THROW(tokenizer.sot_sequence("xx", "transcribe"), RecognizerError);
}

TEST(Tokenizer, SuppressionListExpandsMinusOneAndAlwaysAddsControlTokens) {
  const Tokenizer tokenizer = SmallTokenizer(kWords).make();
  std::vector<int> control{tokenizer.transcribe(), tokenizer.translate(), tokenizer.sot(),
                           tokenizer.sot_prev(),   tokenizer.sot_lm(),    tokenizer.no_speech()};
  std::sort(control.begin(), control.end());
  EXPECT_THAT(tokenizer.suppressed_tokens(std::vector<int>{}), ElementsAreArray(control));

  std::vector<int> expected = tokenizer.non_speech_tokens();
  expected.push_back(7);
  expected.insert(expected.end(), control.begin(), control.end());
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_THAT(tokenizer.suppressed_tokens(std::vector{7, -1}), ElementsAreArray(expected));
  // Single-byte symbols such as "#" and "(" are always single tokens.
  EXPECT_THAT(tokenizer.non_speech_tokens(), ::testing::Contains(*tokenizer.token_id("#")));
  EXPECT_THAT(tokenizer.non_speech_tokens(), ::testing::Contains(*tokenizer.token_id("(")));
}

TEST(Tokenizer, RejectsBrokenInput) {
  SmallTokenizer small(kWords);
  EXPECT_THROW(Tokenizer(small.vocabulary, "{ not json"), RecognizerError);
  EXPECT_THROW(Tokenizer(small.vocabulary, "{}"), RecognizerError);
  auto bad_merge = small.json;
  bad_merge["model"]["merges"].push_back("zzz qqq");
  EXPECT_THROW(Tokenizer(small.vocabulary, bad_merge.dump()), RecognizerError);
  auto no_sot = small.vocabulary;
  std::erase(no_sot, "<|startoftranscript|>");
  EXPECT_THROW(Tokenizer(no_sot, small.json.dump()), RecognizerError);
  EXPECT_THROW(small.make().encode("bad \xC3"), RecognizerError);
  EXPECT_THROW(Tokenizer::from_folder("/nonexistent/model"), RecognizerError);
}

// tokenizer.json's ids index the network's vocabulary: one outside it, negative, fractional or too
// large for any integer is refused when the file is read, never used.
TEST(Tokenizer, RefusesIdsOutsideTheVocabulary) {
  const SmallTokenizer small(kWords);
  const std::string token = byte_to_symbol('a');
  for (const nlohmann::json& id : {nlohmann::json(1e30), nlohmann::json(-5), nlohmann::json(2.5),
                                   nlohmann::json(small.vocabulary.size())}) {
    SCOPED_TRACE(id.dump());
    auto json = small.json;
    json["model"]["vocab"][token] = id;
    try {
      Tokenizer(small.vocabulary, json.dump());
      ADD_FAILURE() << "accepted";
    } catch (const RecognizerError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("tokenizer.json"));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(id.dump()));
    }
  }
}

TEST(Tokenizer, ReadsAFolderKeepingEmptyVocabularyLines) {
  const SmallTokenizer small(kWords);
  const auto folder = std::filesystem::path(::testing::TempDir()) / "tokenizer_folder";
  std::filesystem::create_directories(folder);
  {
    std::ofstream vocabulary(folder / "vocabulary.txt", std::ios::binary);
    for (const auto& token : small.vocabulary) vocabulary << token << '\n';
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << small.json.dump();
  }
  const Tokenizer tokenizer = Tokenizer::from_folder(folder);
  EXPECT_EQ(tokenizer.vocab_size(), static_cast<int>(small.vocabulary.size()));
  EXPECT_EQ(tokenizer.eot(), small.make().eot());
  EXPECT_EQ(tokenizer.token(tokenizer.eot() - 1), "");
  std::filesystem::remove_all(folder);
}

TEST(TokenizerGolden, EncodesTheReferenceCasesAndKnowsTheConstants) {
  ZT_REQUIRE_GOLDEN(dir);
  const Tokenizer tokenizer = Tokenizer::from_folder(dir / "models" / "tiny-random");
  const auto cases =
      nlohmann::json::parse(std::ifstream(dir / "tokenizer" / "tokenizer_cases.json"));
  for (const auto& entry : cases.at("cases")) {
    const auto text = entry.at("text").get<std::string>();
    SCOPED_TRACE(text);
    const auto ids = entry.at("ids").get<std::vector<int>>();
    EXPECT_EQ(tokenizer.encode(text), ids);
    EXPECT_EQ(tokenizer.decode(ids), text);
  }

  const auto k = nlohmann::json::parse(std::ifstream(dir / "tokenizer" / "whisper_constants.json"));
  EXPECT_EQ(tokenizer.vocab_size(), k.at("n_vocab").get<int>());
  EXPECT_EQ(tokenizer.eot(), k.at("eot").get<int>());
  EXPECT_EQ(tokenizer.sot(), k.at("sot").get<int>());
  EXPECT_EQ(tokenizer.translate(), k.at("translate").get<int>());
  EXPECT_EQ(tokenizer.transcribe(), k.at("transcribe").get<int>());
  EXPECT_EQ(tokenizer.sot_lm(), k.at("startoflm").get<int>());
  EXPECT_EQ(tokenizer.sot_prev(), k.at("startofprev").get<int>());
  EXPECT_EQ(tokenizer.no_speech(), k.at("nocaptions").get<int>());
  EXPECT_EQ(tokenizer.no_timestamps(), k.at("notimestamps").get<int>());
  EXPECT_EQ(tokenizer.timestamp_begin(), k.at("timestamp_begin").get<int>());
  EXPECT_EQ(tokenizer.language_token("ru"), k.at("ru").get<int>());
  EXPECT_EQ(tokenizer.language_token("en"), k.at("en").get<int>());
  EXPECT_TRUE(tokenizer.is_multilingual());
  std::vector<int> languages;
  for (const auto& code : tokenizer.language_codes())
    languages.push_back(*tokenizer.language_token(code));
  EXPECT_EQ(languages, k.at("lang_ids").get<std::vector<int>>());
  EXPECT_EQ(tokenizer.non_speech_tokens(), k.at("non_speech_tokens").get<std::vector<int>>());
  EXPECT_EQ(tokenizer.suppressed_tokens(std::vector{-1}),
            k.at("suppress_ids").get<std::vector<int>>());
}

TEST(TokenizerGolden, DecodesTheDocumentedOracles) {
  ZT_REQUIRE_GOLDEN(dir);
  const Tokenizer tokenizer = Tokenizer::from_folder(dir / "models" / "tiny-random");
  EXPECT_THAT(tokenizer.encode(" Привет, мир."), ElementsAre(38932, 11, 20536, 13));
  EXPECT_THAT(tokenizer.encode(" Hello, world!"), ElementsAre(2425, 11, 1002, 0));
  EXPECT_EQ(tokenizer.token(220), "Ġ");
  EXPECT_EQ(tokenizer.token(198), "Ċ");
  EXPECT_EQ(tokenizer.token(50256), "");
  // Timestamps inside a text leave no trace in it.
  EXPECT_EQ(tokenizer.decode(std::vector{38932, 50364, 11}), " Привет,");
}

TEST(TokenizerGolden, DecodesEverySegmentOfTheReferenceRunsToTheirText) {
  ZT_REQUIRE_GOLDEN(dir);
  const auto pipeline = dir / "pipeline";
  const Tokenizer tokenizer = Tokenizer::from_folder(pipeline / "models" / "mini-a");
  int replacements = 0;
  for (const auto& entry : std::filesystem::directory_iterator(pipeline / "fw")) {
    if (!entry.path().filename().string().starts_with("fw_audio_")) continue;
    const auto run = nlohmann::json::parse(std::ifstream(entry.path()));
    for (const auto& segment : run.at("segments")) {
      const auto text = segment.at("text").get<std::string>();
      EXPECT_EQ(tokenizer.decode(segment.at("tokens").get<std::vector<int>>()), text)
          << entry.path().filename() << " segment " << segment.at("id");
      if (text.find("\uFFFD") != std::string::npos) ++replacements;
    }
  }
  // The runs hold characters split across segments; their halves must decode to U+FFFD.
  EXPECT_GT(replacements, 0);
}

TEST(Tokenizer, ReadsTheSyntheticModelFolders) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "tokenizer_synthetic_model";
  recognizer::test_model::write_test_model(folder, {});
  const Tokenizer tokenizer = Tokenizer::from_folder(folder);
  EXPECT_EQ(tokenizer.vocab_size(), 51865);
  EXPECT_EQ(tokenizer.eot(), 50257);
  EXPECT_EQ(tokenizer.language_token("ru"), 50263);
  EXPECT_EQ(tokenizer.timestamp_begin(), 50364);
  EXPECT_TRUE(tokenizer.is_multilingual());
  for (const std::string text : {" Привет! Это проверка распознавания речи.",
                                 " Hello! This is a speech recognition test.", " ♪ 42 — «да»"}) {
    const auto ids = tokenizer.encode(text);
    EXPECT_LT(ids.size(), text.size()) << text;
    EXPECT_EQ(tokenizer.decode(ids), text);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
