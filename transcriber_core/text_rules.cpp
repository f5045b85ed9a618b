#include "transcriber_core/text_rules.h"

#include <cmath>
#include <limits>

namespace transcriber_core {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos) {
  const DecodedCodePoint invalid{kReplacement, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - pos < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    if (!is_continuation(byte(i))) return invalid;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, size, true};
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
