#include "word_error_rate.h"

#include <utf8proc.h>

#include <algorithm>
#include <numeric>

#include "transcriber_core/text_rules.h"

namespace zt::test {

namespace {

bool is_word_character(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019' || c == U'\u02BC';
}

}  // namespace

std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> words(1);
  for (std::size_t pos = 0; pos < text.size();) {
    const transcriber_core::DecodedCodePoint step = transcriber_core::decode_code_point(text, pos);
    pos += step.size;
    char32_t c = step.code_point;
    if (is_apostrophe(c)) continue;
    if (!step.valid || !is_word_character(c)) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    if (c == U'ё') c = U'е';
    transcriber_core::append_code_point(words.back(), c);
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

double WordErrors::rate() const {
  if (reference_words == 0) return errors == 0 ? 0.0 : 1.0;
  return static_cast<double>(errors) / static_cast<double>(reference_words);
}

WordErrors word_errors(std::string_view reference, std::string_view hypothesis) {
  const std::vector<std::string> ref = normalised_words(reference);
  const std::vector<std::string> hyp = normalised_words(hypothesis);
  // Edit distance over words, one row at a time.
  std::vector<std::size_t> row(hyp.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return {row.back(), ref.size()};
}

}  // namespace zt::test
