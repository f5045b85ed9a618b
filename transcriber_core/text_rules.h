#pragma once
// Text rules shared by every part of the program. All text is UTF-8 in std::string; lengths and
// counts are in code points. Malformed UTF-8 never makes these functions fail: each byte that does
// not start a well-formed sequence counts as one unit of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace transcriber_core {

// One step of decoding. `valid` is false for a byte that does not begin a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF are not well-formed); then `size` is 1 and
// `code_point` is U+FFFD.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t size;
  bool valid;
};

// Decodes the sequence starting at byte `pos` (< text.size()).
DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_code_point(std::string& text, char32_t code_point);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of code points (malformed bytes count one each).
std::size_t code_point_length(std::string_view text);

// Exactly U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. U+200B and U+FEFF are not whitespace.
bool is_whitespace(char32_t code_point);

// Removes leading and trailing whitespace.
std::string trim(std::string_view text);

// True when nothing is left after trimming.
bool is_blank(std::string_view text);

// Nearest integer, ties to the even neighbour (2.5 -> 2, 3.5 -> 4). NaN gives 0; values beyond
// the range of int64_t saturate.
std::int64_t round_half_even(double value);

// Replaces every occurrence of `from`, scanning left to right, non-overlapping, exact byte match;
// the scan resumes after each inserted value, so a replacement is never rescanned. An empty `from`
// leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Decimal digits grouped in threes from the right with a single space: 12345 -> "12 345".
std::string group_digits(std::int64_t value);

}  // namespace transcriber_core
