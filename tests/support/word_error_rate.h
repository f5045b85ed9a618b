#pragma once
// Word error rate of a recognised text against the words that were spoken, for the tests that run
// real models on real speech.
//
// Both texts are normalised first, so that only the words count: letters are case folded, "ё"
// is read as "е" (Russian print mostly leaves the dots out, the model may or may not write them),
// an apostrophe inside a word is dropped ("don't" = "dont"), and every other character that is not
// a letter, a digit or a combining mark (punctuation, symbols, dashes, spaces) separates words.
// Numbers stay as written: "20" and "twenty" are different words.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zt::test {

std::vector<std::string> normalised_words(std::string_view text);

struct WordErrors {
  std::size_t errors = 0;           // substitutions + deletions + insertions
  std::size_t reference_words = 0;  // words of the spoken text
  // errors / reference_words; 0 for two empty texts, 1 for words recognised out of silence.
  double rate() const;
};

WordErrors word_errors(std::string_view reference, std::string_view hypothesis);

}  // namespace zt::test
