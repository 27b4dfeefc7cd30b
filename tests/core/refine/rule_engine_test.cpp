/*
 * Feeds apply_rule_engine a table of texts and compares the cleaned results, then checks the lines
 * it logs and how it treats bytes that are not valid UTF-8. In each test a base::CapturedLines is
 * created before the engine is called, so the lines logged meanwhile are collected there. Results
 * are compared as whole strings, so a change to one rule can also break rows written for another.
 */
#include "core/refine/rule_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RuleEngine, CleansTexts) {
  const Case cases[] = {
      // Blank and separator-only texts.
      {"empty", "", ""},
      {"white space only", " \t\u3000\n ", ""},
      {"lone full-width comma", "，", ""},
      {"separators only", " ，、。；,; ", ""},
      // Separators at the ends.
      {"leading full stop removed", "。好的", "好的"},
      {"leading semicolon removed", "；好的", "好的"},
      {"trailing full stop kept", "好的。", "好的。"},
      {"trailing semicolon kept", "好的；", "好的；"},
      {"trailing enumeration comma removed", "好的、", "好的"},
      {"trailing commas removed", "好的，,", "好的"},
      {"leading ideographic space and comma", "\u3000，,好的", "好的"},
      {"outer white space trimmed first", "  ，好的，  ", "好的"},
      {"separator stops at other white space", "，\t好的", "\t好的"},
      // Doubled marks.
      {"triple full-width question", "真的？？？", "真的？"},
      {"four full-width commas", "好，，，，的", "好，的"},
      {"mixed question pair left alone", "真的？?", "真的？?"},
      {"full-width full stops", "好。。。", "好。"},
      {"full-width exclamations", "好！！", "好！"},
      {"ascii commas", "a,,,b", "a,b"},
      {"ascii questions", "what??", "what?"},
      {"ascii exclamations", "wow!!!", "wow!"},
      {"three full stops", "等等...", "等等…"},
      {"four full stops", "等等....", "等等…."},
      {"six full stops", "等等......", "等等……"},
      {"two full stops left alone", "等等..", "等等.."},
      // Canonical terms.
      {"react hooks", "react hooks", "React hooks"},
      {"several terms", "use useeffect with json", "use useEffect with JSON"},
      {"mixed case term", "Api", "API"},
      {"every term", "api json http https react github usestate useeffect javascript typescript",
       "API JSON HTTP HTTPS React GitHub useState useEffect JavaScript TypeScript"},
      {"dot neighbour", "react.js", "react.js"},
      {"underscore neighbour", "my_api", "my_api"},
      {"slash neighbour", "api/list", "api/list"},
      {"colon neighbour", "https://x", "https://x"},
      {"hyphen neighbour", "json-schema", "json-schema"},
      {"backslash neighbour", "api\\x", "api\\x"},
      {"plural is not a term", "apis", "apis"},
      {"digit joins the word", "http2", "http2"},
      {"glued to Chinese", "用react写", "用React写"},
      {"neighbour check after punctuation", "看api。", "看API。"},
  };
  base::CapturedLines quiet;
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all failing rows, and the
    // name tells them apart.
    EXPECT_EQ(apply_rule_engine(c.input), c.expected) << c.name;
  }
}

TEST(RuleEngine, LogsLengthsInScalars) {
  base::CapturedLines captured;
  // The input length is taken after the outer white space is trimmed and counts code points, not
  // bytes: 。用react写… gives 1+1+5+1+1 = 9. The output has lost the leading 。, which leaves 8.
  EXPECT_EQ(apply_rule_engine("  。用react写…  "), "用React写…");
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{"[rule_engine] input_len=9", "[rule_engine] output_len=8"}));
}

TEST(RuleEngine, BlankOrEmptiedTextsLogLittle) {
  {
    base::CapturedLines captured;
    EXPECT_EQ(apply_rule_engine(" \u3000 "), "");
    EXPECT_TRUE(captured.lines().empty());
  }
  {
    base::CapturedLines captured;
    // Two separators are not white space, so input_len=2 is still logged. Removing them leaves
    // nothing, and then no output_len line follows.
    EXPECT_EQ(apply_rule_engine("，、"), "");
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{"[rule_engine] input_len=2"}));
  }
}

TEST(RuleEngine, IllFormedBytesPassThrough) {
  // Broken UTF-8 from a peer must neither crash nor lose the surrounding text.
  base::CapturedLines quiet;
  // The first two bytes open a three-byte sequence that lacks its last byte, and 0xFF never occurs
  // in UTF-8. The space after \xBD also ends the hex escape, which would otherwise take the a of
  // "api" as another digit.
  const std::string broken = "\xE4\xBD api \xFF";
  EXPECT_EQ(apply_rule_engine(broken), "\xE4\xBD API \xFF");
}

}  // namespace
}  // namespace voxella::core
