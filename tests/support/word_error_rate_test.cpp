#include "word_error_rate.h"

#include <gtest/gtest.h>

#include "param_name.h"

namespace zt::test {
namespace {

TEST(NormalisedWords, FoldsCaseDropsPunctuationAndReadsYoAsYe) {
  EXPECT_EQ(
      normalised_words("  Ёлка, ЁЖИК — и «Всё»!  Don't stop... e-mail 20%"),
      (std::vector<std::string>{"елка", "ежик", "и", "все", "dont", "stop", "e", "mail", "20"}));
  EXPECT_TRUE(normalised_words(" .,!? — ").empty());
}

struct Case {
  const char* name;
  const char* reference;
  const char* hypothesis;
  std::size_t errors;
  std::size_t reference_words;
};

class WordErrorsTable : public ::testing::TestWithParam<Case> {};

TEST_P(WordErrorsTable, CountsEditsOverNormalisedWords) {
  const Case& c = GetParam();
  const WordErrors e = word_errors(c.reference, c.hypothesis);
  EXPECT_EQ(e.errors, c.errors);
  EXPECT_EQ(e.reference_words, c.reference_words);
}

constexpr Case kCases[] = {
    {"same_words_other_spelling", "Ещё раз, пожалуйста.", "еще раз пожалуйста", 0, 3},
    {"one_substitution", "the cat sat", "the hat sat", 1, 3},
    {"one_deletion", "the cat sat down", "the cat down", 1, 4},
    {"one_insertion", "the cat sat", "the big cat sat", 1, 3},
    // A word split in two is one substitution and one insertion, not a match.
    {"split_word", "someone came", "some one came", 2, 2},
    {"order_matters", "a b c", "c b a", 2, 3},
    {"nothing_recognised", "два слова", "", 2, 2},
    {"words_out_of_silence", "", "hallucinated thanks", 2, 0},
    {"both_empty", "", " . ", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, WordErrorsTable, ::testing::ValuesIn(kCases), NameOfCase());

TEST(WordErrorRate, IsErrorsOverSpokenWordsAndOneForWordsOutOfSilence) {
  EXPECT_DOUBLE_EQ(word_errors("a b c d", "a x c").rate(), 0.5);
  EXPECT_DOUBLE_EQ(word_errors("", "").rate(), 0.0);
  EXPECT_DOUBLE_EQ(word_errors("", "words").rate(), 1.0);
}

}  // namespace
}  // namespace zt::test
