#include "transcriber_core/text_rules.h"

#include <cmath>
#include <limits>

#include <utf8proc.h>

namespace transcriber_core {

DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos) {
  utf8proc_int32_t code_point = 0;
  const utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                       static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
  if (size <= 0) return {U'\uFFFD', 1, false};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(size), true};
}

void append_code_point(std::string& text, char32_t code_point) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t size =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), bytes);
  text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint decoded = decode_code_point(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.size;
  }
  return true;
}

std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_code_point(text, pos).size) ++count;
  return count;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedCodePoint decoded = decode_code_point(text, begin);
    if (!decoded.valid || !is_whitespace(decoded.code_point)) break;
    begin += decoded.size;
  }
  // The end of the kept text is the end of its last non-whitespace unit, found by a forward scan:
  // stepping backwards through malformed bytes is ambiguous.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const DecodedCodePoint decoded = decode_code_point(text, pos);
    pos += decoded.size;
    if (!decoded.valid || !is_whitespace(decoded.code_point)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint decoded = decode_code_point(text, pos);
    if (!decoded.valid || !is_whitespace(decoded.code_point)) return false;
    pos += decoded.size;
  }
  return true;
}

std::int64_t round_half_even(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  const double floor = std::floor(value);
  const double fraction = value - floor;  // exact for every double
  double result = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) result = floor + 1.0;
  if (result >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(result);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(from, pos);
    if (found == std::string_view::npos) break;
    result.append(text.substr(pos, found - pos));
    result.append(to);
    pos = found + from.size();
  }
  result.append(text.substr(pos));
  return result;
}

std::string group_digits(std::int64_t value) {
  // Through the unsigned magnitude, so that the most negative value has one too.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string reversed;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) reversed.push_back(' ');
    reversed.push_back(static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
    ++digits;
  } while (magnitude != 0);
  if (value < 0) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace transcriber_core
