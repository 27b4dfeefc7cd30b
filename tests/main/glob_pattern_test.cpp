/*
 * Compiles small patterns and matches them against whole texts, then checks that malformed bracket
 * sets are refused at compile time. A star stands for any run of characters, even an empty one,
 * and a bracket set for exactly one character out of it.
 */
#include "main/glob_pattern.h"

#include <gtest/gtest.h>

namespace voxella::main {
namespace VOXELLA_FILE_LOCAL {

TEST(GlobPattern, MatchesWholeTextOnly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "xmain", false},
      {"main", "Main", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "any/thing?#&", true},
      {"code-review-window-*", "code-review-window-", true},
      {"code-review-window-*", "code-review-window-7", true},
      {"code-review-window-*", "code-review-windo", false},
      {"https://*", "https://", true},
      {"https://*", "http://x", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyycz", false},
      {"a*b*c", "acb", false},
      // A later star must be able to retry after an earlier partial match.
      {"*ab*abc", "ababxabc", true},
      {"a**b", "ab", true},
      {"x[?]y", "x?y", true},
      {"x[?]y", "xzy", false},
      {"x[?]y", "xy", false},
      // Outside brackets "?" is an ordinary character.
      {"x?y", "x?y", true},
      {"x?y", "xzy", false},
      {"[ab]", "b", true},
      {"[ab]", "ab", false},
  };
  for (const Case& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    // For "*ab*abc" on "ababxabc" the second star first tries "abx" at offset 2, fails at the x,
    // and must move on to "abc" at offset 5.
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobPattern, RejectsMalformedSets) {
  // In none of these is a set with members closed. The error has to quote the pattern so that a
  // bad grant can be found.
  for (const char* bad : {"a[", "a[?", "[]x"}) {
    auto pattern = GlobPattern::compile(bad);
    ASSERT_FALSE(pattern.ok()) << bad;
    EXPECT_NE(pattern.error().find(bad), std::string::npos) << pattern.error();
  }
}

}  // namespace
}  // namespace voxella::main
