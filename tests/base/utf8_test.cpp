#include "base/utf8.h"

#include <gtest/gtest.h>

namespace voxella::base::utf8 {
namespace VOXELLA_FILE_LOCAL {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Utf8, TruncateWithEllipsisCountsScalars) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {repeat("字", 200), 200, repeat("字", 200)},
      {repeat("字", 201), 200, repeat("字", 200) + "…"},
      {"", 3, ""},
      {"abc", 0, "…"},
      {"😀😀😀", 2, "😀😀…"},
      {"e\xCC\x81x", 1, "e…"},  // a combining mark is its own scalar
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_with_ellipsis(c.input, c.limit), c.expected) << c.input;
  }
}

TEST(Utf8, CountsTakesAndKeepsTails) {
  EXPECT_EQ(count_scalars("😀"), 1u);
  EXPECT_EQ(count_scalars("a字😀"), 3u);
  EXPECT_EQ(take_scalars("a字😀b", 3), "a字😀");
  EXPECT_EQ(take_scalars("ab", 10), "ab");
  EXPECT_EQ(last_scalars("a字😀b", 2), "😀b");
  EXPECT_EQ(last_scalars("ab", 5), "ab");
}

TEST(Utf8, RepairsIllFormedInput) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                           // truncated sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // maximal subpart is one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                   // a real U+FFFD is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.input), c.expected);
    EXPECT_TRUE(is_valid(repair(c.input)));
  }
  EXPECT_FALSE(is_valid("\xC3"));
  EXPECT_TRUE(is_valid("\xEF\xBF\xBD"));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 \t你好\u00A0\n"), "你好");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(trim(" \u2028 "), "");
  // Read from the end: trailing white space of every width, after well-formed and ill-formed bytes.
  EXPECT_EQ(trim_end("x\u00A0\u3000\u2009 "), "x");
  EXPECT_EQ(trim_end("\xE3\xC2\xA0"), "\xE3");          // a cut-off lead, then a no-break space
  EXPECT_EQ(trim_end("a\xE3\x80"), "a\xE3\x80");         // a cut-off U+3000 is no white space
  EXPECT_EQ(trim_end("a\x80\x80 "), "a\x80\x80");        // stray continuation bytes stay
  EXPECT_EQ(trim_end("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(trim_end(" \t\u3000"), "");
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
  const std::string text = "a字😀";
  const std::u16string wide = to_utf16(text);
  EXPECT_EQ(wide.size(), 4u);  // the emoji takes a surrogate pair
  EXPECT_EQ(from_utf16(wide), text);
  const std::u16string lone = {u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(from_utf16(lone), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace voxella::base::utf8
