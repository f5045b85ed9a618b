#include "transcriber_core/text_rules.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace transcriber_core {
namespace {

// UTF-8 of one code point, built by hand so the test does not depend on the code under test.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(TrimTest, RemovesExactlyTheWhitespaceSetFromBothEnds) {
  const char32_t whitespace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                                 0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : whitespace) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_TRUE(is_whitespace(c));
    EXPECT_EQ(trim(utf8(c) + "слово" + utf8(c) + utf8(c)), "слово");
    EXPECT_TRUE(is_blank(utf8(c)));
  }
}

TEST(TrimTest, KeepsCodePointsOutsideTheSet) {
  const char32_t kept[] = {0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,
                           0xA1,   0x167F, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                           0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t c : kept) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_FALSE(is_whitespace(c));
    EXPECT_EQ(trim(utf8(c) + " a " + utf8(c)), utf8(c) + " a " + utf8(c));
    EXPECT_FALSE(is_blank(utf8(c)));
  }
}

TEST(TrimTest, BlankAndInnerText) {
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u3000\u00a0"));
  EXPECT_EQ(trim("  два  слова \n"), "два  слова");
}

TEST(TrimTest, MalformedBytesAreKeptAsText) {
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("\xe2\x80 "), "\xe2\x80");  // a truncated sequence, not U+2000
  EXPECT_FALSE(is_blank("\x80"));
}

TEST(CodePointTest, CountsCodePointsAndEachMalformedByte) {
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"Привет", 6, true},
      {"\xf0\x9f\x98\x80", 1, true},   // U+1F600
      {"\xc0\xaf", 2, false},          // overlong "/"
      {"\xed\xa0\x80", 3, false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 4, false},  // above U+10FFFF
      {"\xe2\x82", 2, false},          // truncated at the end
      {"a\xff"
       "b",
       3, false},
      {"\xd0\x9f\xd0", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(code_point_length(c.text), c.length);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(RoundHalfEvenTest, SendsTiesToTheEvenNeighbour) {
  struct Case {
    double value;
    std::int64_t expected;
  };
  const Case cases[] = {{0.5, 0},
                        {1.5, 2},
                        {2.5, 2},
                        {3.5, 4},
                        {-0.5, 0},
                        {-1.5, -2},
                        {-2.5, -2},
                        {2.4999, 2},
                        {2.5001, 3},
                        {-2.7, -3},
                        {7.0, 7},
                        {0.0, 0},
                        {1e15 + 0.5, 1000000000000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_half_even(c.value), c.expected);
  }
}

TEST(RoundHalfEvenTest, OutOfRangeSaturatesAndNanIsZero) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(round_half_even(-std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(round_half_even(1e300), kMax);
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(ReplaceAllTest, ExactLeftToRightNonOverlapping) {
  struct Case {
    std::string text, from, to, expected;
  };
  const Case cases[] = {
      {"семь сем", "сем", "7", "7ь 7"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"a", "a", "aa", "aa"},  // the inserted value is not rescanned
      {"abab", "ab", "ba", "baba"},
      {"Мир мир", "мир", "world", "Мир world"},  // case-sensitive
      {"текст", "нет", "x", "текст"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},
      {"a b", " ", "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.from);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
  }
}

TEST(GroupDigitsTest, GroupsInThreesFromTheRight) {
  struct Case {
    std::int64_t value;
    const char* expected;
  };
  const Case cases[] = {{0, "0"},
                        {7, "7"},
                        {999, "999"},
                        {1000, "1 000"},
                        {12345, "12 345"},
                        {1234567, "1 234 567"},
                        {-12345, "-12 345"},
                        {std::numeric_limits<std::int64_t>::min(), "-9 223 372 036 854 775 808"}};
  for (const Case& c : cases) EXPECT_EQ(group_digits(c.value), c.expected);
}

}  // namespace
}  // namespace transcriber_core
