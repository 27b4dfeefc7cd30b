/*
 * Table-driven checks of string functions that fit a piece of text into the place where it will be
 * inserted. They cut what repeats the text before or after the caret, smooth the join with the
 * neighbouring text, and settle the closing full stop. The functions are called directly with
 * strings and share no state, so the tests can run in any order. The last tests check the smaller
 * functions for normalising, measuring an overlap and classing characters by themselves.
 */
#include "core/refine/overlap_dedup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

// `n` distinct ideographs, so no accidental shorter overlap hides the one under test.
std::string distinct_ideographs(std::size_t n, char32_t first = 0x4E00) {
  // Built as code points and encoded at the end. From U+4E00 on, each one takes three bytes in
  // UTF-8, so a limit counted in bytes would give other results than one counted in characters.
  std::u32string chars;
  for (std::size_t i = 0; i < n; ++i) chars.push_back(first + static_cast<char32_t>(i));
  return base::utf8::encode(chars);
}

// Shared by the head and tail tests: context is the text before the caret in the first and the
// text after it in the second.
struct PairCase {
  const char* name;
  std::string context;
  std::string text;
  std::string expected;
};

// The longest end of the context that equals the start of the text is cut from the text. "…三点开会"
// before "三点开会讨论预算" shares four characters, which leaves "讨论预算". A single shared character is too
// little evidence and stays, and so does a text of which nothing, or only a mark, would remain.
TEST(OverlapDedup, HeadRemovesTheRepeatOfTheTextBeforeTheCaret) {
  // The second row needs two tries: "我们开会。" ends in a mark that "开会，讨论预算" lacks at that place, so
  // the match is found only with the mark left out, and the comma then leading the rest goes too.
  const PairCase cases[] = {
      {"repeated clause", "我们明天下午三点开会", "三点开会讨论预算", "讨论预算"},
      {"retry without the closing mark, leading comma dropped", "我们开会。", "开会，讨论预算",
       "讨论预算"},
      {"one shared character is kept", "发给他", "他明天看", "他明天看"},
      {"text entirely inside the before text", "我们明天下午三点开会", "三点开会",
       "三点开会"},
      {"only a mark would remain", "下午三点开会", "三点开会。", "三点开会。"},
      {"english keeps its leading space", "see you at the", "the meeting room",
       " meeting room"},
      {"overlap spanning a space", "we meet at the", "at the door", " door"},
      {"white-space runs count as one position", "we meet at the", "  at   the   door",
       "   door"},
      {"full-width marks fold onto ascii", "他说：“好的”", "\"好的\"我们走", "我们走"},
      {"no overlap", "今天天气不错", "我们出去走走", "我们出去走走"},
      {"empty before", "", "讨论预算", "讨论预算"},
      {"blank before", "   ", "讨论预算", "讨论预算"},
      {"empty text", "我们开会", "", ""},
      {"no case folding", "Open The", "the door", "the door"},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(dedup_overlap_head(c.context, c.text), c.expected) << c.name;
  }
}

TEST(OverlapDedup, HeadSearchesOnlyTheLastHundredCharacters) {
  // All characters differ, so a repeat can match at one place only.
  const std::string before = distinct_ideographs(120);
  const std::string last100(base::utf8::last_scalars(before, 100));
  const std::string last101(base::utf8::last_scalars(before, 101));
  EXPECT_EQ(dedup_overlap_head(before, last100 + "尾巴"), "尾巴");
  // This text starts one character before the searched stretch of 100. Since that character occurs
  // nowhere inside the stretch, no end of it can match the start of the text, and nothing is cut.
  EXPECT_EQ(dedup_overlap_head(before, last101 + "尾巴"), last101 + "尾巴");
}

TEST(OverlapDedup, HeadKeepsTheCallersBytes) {
  // The byte 0xFF cannot occur in well-formed UTF-8. It has to come out as it went in, so the
  // result must be a piece of the caller's own bytes and not a re-encoding of decoded text.
  const std::string text = "三点开会\xFF讨论";
  EXPECT_EQ(dedup_overlap_head("下午三点开会", text), "\xFF讨论");
}

// Mirror image of the head: the end of the text is cut where it equals the start of the context.
// For "meet me at the door  " before "the door", the trailing blanks are passed over, "the door"
// is cut and "meet me at " remains. If a closing mark hinders the match it is left out: "我们明天开会。"
// before "开会的时间" becomes "我们明天". A text that would shrink to marks alone is returned whole.
TEST(OverlapDedup, TailRemovesTheRepeatOfTheTextAfterTheCaret) {
  const PairCase cases[] = {
      {"one shared character is kept", "他明天看", "请把这个发给他", "请把这个发给他"},
      {"repeated clause", "讨论预算的事", "我们明天讨论预算", "我们明天"},
      {"retry drops the text's own closing mark", "开会的时间", "我们明天开会。", "我们明天"},
      {"folded marks match across widths", "，我们走吧", "好的，我们走", "好的"},
      {"retry skips the after text's leading mark", "。我们走吧", "好的，我们走", "好的，"},
      {"text entirely inside the after text", "讨论预算的事", "讨论预算", "讨论预算"},
      {"english keeps the space before the cut", "the door is open", "meet me at the door",
       "meet me at "},
      {"trailing white space is passed over", "the door", "meet me at the door  ", "meet me at "},
      {"no overlap", "明天见", "我们出去走走", "我们出去走走"},
      {"empty after", "", "讨论预算", "讨论预算"},
      {"empty text", "讨论预算", "", ""},
      {"only marks before the repeat", "讨论预算", "，讨论预算", "，讨论预算"},
  };
  for (const PairCase& c : cases) {
    // The text comes first here and the context second, the reverse of dedup_overlap_head: both
    // functions take their arguments in reading order.
    EXPECT_EQ(dedup_overlap_tail(c.text, c.context), c.expected) << c.name;
  }
}

TEST(OverlapDedup, TailSearchesOnlyTheFirstHundredCharacters) {
  const std::string after = distinct_ideographs(120);
  const std::string first100(base::utf8::take_scalars(after, 100));
  const std::string first101(base::utf8::take_scalars(after, 101));
  EXPECT_EQ(dedup_overlap_tail("开头" + first100, after), "开头");
  // The text now ends in the 101st character of the context, which lies outside the searched first
  // 100, so no match can end there.
  EXPECT_EQ(dedup_overlap_tail("开头" + first101, after), "开头" + first101);
}

// Three adjustments at the seams: a connective is dropped when the text before the caret already
// ends in it or when it is doubled, closing sentence marks are dropped when the following text
// starts with an ideograph or a mark, and a comma is put in where two ideographs would meet at the
// end of the field.
TEST(OverlapDedup, ContextBoundary) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string text;
    // A missing value and an empty one are different input. With nullopt, "我们后天" followed by "明天见"
    // gains a comma; with "" or blanks after the caret no comma is added.
    std::optional<std::string> after;
    std::string expected;
  };
  const Case cases[] = {
      {"connective repeating the one before the caret", "我想和", "和我们一起去", "", "我们一起去"},
      {"same, caret at the end of the field", "我想和", "和我们一起去", std::nullopt,
       "我们一起去"},
      {"leading white space goes with the connective", "我想和 ", "  和我们一起去", "",
       "我们一起去"},
      {"stuttered connective", std::nullopt, "并并且", std::nullopt, "并且"},
      {"connective not repeated", "我想", "和我们一起去", "", "和我们一起去"},
      {"after starts with an ideograph", std::nullopt, "好的。", "我们走", "好的"},
      {"after starts with a mark", std::nullopt, "好的！？  ", " ？", "好的"},
      {"after starts with a full stop", std::nullopt, "真的?", ".", "真的"},
      {"trailing white space is removed before an ideograph", std::nullopt, "好的  ", "我们",
       "好的"},
      {"non-sentence marks stay", std::nullopt, "好的；", "我们", "好的；"},
      {"all marks become empty", std::nullopt, "。！", "我们", ""},
      {"after starts with a latin letter", std::nullopt, "好的。", "ok", "好的。"},
      {"blank after", "我们", "好的。", "  ", "好的。"},
      {"no after, ideographs meet", "我们后天", "明天见", std::nullopt, "，明天见"},
      {"no after, leading white space dropped", "我们后天", "  明天见", std::nullopt,
       "，明天见"},
      {"no after, before ends with a mark", "我们后天。", "明天见", std::nullopt, "明天见"},
      {"no after, latin text", "我们后天", "ok", std::nullopt, "ok"},
      {"nothing around", std::nullopt, "明天见。", std::nullopt, "明天见。"},
      {"blank text unchanged", "我们", "  ", "我们", "  "},
      {"ill-formed bytes kept", std::nullopt, "\xFF好的。", "我们", "\xFF好的"},
  };
  for (const Case& c : cases) {
    // Converted by hand so that a missing context stays nullopt and does not turn into an empty
    // string. The views point into cases, which outlives the call.
    const std::optional<std::string_view> before =
        c.before ? std::optional<std::string_view>(*c.before) : std::nullopt;
    const std::optional<std::string_view> after =
        c.after ? std::optional<std::string_view>(*c.after) : std::nullopt;
    EXPECT_EQ(polish_context_boundary(before, c.text, after), c.expected) << c.name;
  }
}

TEST(OverlapDedup, EveryConnectiveIsRecognised) {
  for (const std::string connective : {"并", "而", "或", "与", "但", "和"}) {
    // First the doubled connective inside the text loses one copy, with no context given. The
    // second check has the connective at the end of the context, so the copy in the text goes
    // entirely.
    EXPECT_EQ(polish_context_boundary(std::nullopt, connective + connective + "且", std::nullopt),
              connective + "且")
        << connective;
    EXPECT_EQ(polish_context_boundary("我们" + connective, connective + "你", ""), "你")
        << connective;
  }
}

// Short single sentences lose a closing full stop, while long statements without a closing mark
// gain one. Questions, Latin text and text with a line feed gain none, and a fragment may lose its
// full stop but is not given one.
TEST(OverlapDedup, TerminalPunctuation) {
  // At 30 characters this is beyond the short-sentence limit, and it holds neither marks nor
  // question words, so each row can add a single feature and show its effect.
  const std::string statement = "我们明天下午三点在会议室讨论下个季度的预算安排和人员调整计划";
  struct Case {
    const char* name;
    std::string text;
    InsertKind kind;
    std::string expected;
  };
  // Surrounding white space is trimmed only in rows where the full stop is removed or added. Blank
  // text, and text with a line feed, comes back exactly as given.
  const Case cases[] = {
      {"short reply loses its full stop", "好的。", InsertKind::Standalone, "好的"},
      {"fragment loses it too", "好的。", InsertKind::Fragment, "好的"},
      {"shortened text is trimmed", "  好的。 ", InsertKind::Standalone, "好的"},
      {"exclamation stays", "好的！", InsertKind::Standalone, "好的！"},
      {"two sentences keep their mark", "你好。我是小王。", InsertKind::Standalone,
       "你好。我是小王。"},
      {"lone full stop", "。", InsertKind::Standalone, "。"},
      {"long sentence keeps its full stop", statement + "。", InsertKind::Standalone,
       statement + "。"},
      {"long statement gains a full stop", statement, InsertKind::Standalone, statement + "。"},
      {"extended text is trimmed", " " + statement + "  ", InsertKind::Standalone,
       statement + "。"},
      {"question particle", "你们明天下午三点在会议室讨论下个季度的预算安排和人员调整吗",
       InsertKind::Standalone, "你们明天下午三点在会议室讨论下个季度的预算安排和人员调整吗"},
      {"question word", "我们明天下午三点在会议室讨论为什么预算安排和人员调整计划要改",
       InsertKind::Standalone, "我们明天下午三点在会议室讨论为什么预算安排和人员调整计划要改"},
      {"english", "Please send the report by noon", InsertKind::Standalone,
       "Please send the report by noon"},
      {"fragment", statement, InsertKind::Fragment, statement},
      {"already ends with a semicolon", statement + "；", InsertKind::Standalone,
       statement + "；"},
      {"already ends with a full stop", statement + ".", InsertKind::Standalone,
       statement + "."},
      {"short statement", "我们明天下午三点开会讨论预算安排", InsertKind::Standalone,
       "我们明天下午三点开会讨论预算安排"},
      {"line feed keeps the final mark", "第一行\n第二行。", InsertKind::Standalone,
       "第一行\n第二行。"},
      {"trailing line feed keeps the final mark", "好的。\n", InsertKind::Standalone,
       "好的。\n"},
      {"line feed, long statement", statement + "\n" + statement, InsertKind::Standalone,
       statement + "\n" + statement},
      {"blank", " \t", InsertKind::Standalone, " \t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(polish_terminal_punctuation(c.text, c.kind), c.expected) << c.name;
  }
}

// The limit counts the full stop: 23 characters plus the mark make 24 and are still short, so the
// mark goes, while 24 plus the mark make 25 and keep it. Adding follows the same border, so a full
// stop that was just added to 24 characters would not be removed by a second pass.
TEST(OverlapDedup, ShortSentenceLimitIsTwentyFourCharacters) {
  const std::string rest23 = distinct_ideographs(23);
  const std::string rest24 = distinct_ideographs(24);
  EXPECT_EQ(polish_terminal_punctuation(rest23 + "。", InsertKind::Standalone), rest23);
  EXPECT_EQ(polish_terminal_punctuation(rest24 + "。", InsertKind::Standalone), rest24 + "。");
  EXPECT_EQ(polish_terminal_punctuation(rest23, InsertKind::Standalone), rest23);
  EXPECT_EQ(polish_terminal_punctuation(rest24, InsertKind::Standalone), rest24 + "。");
}

// Ends are trimmed, runs of white space, the ideographic space included, become one blank, and
// many full-width marks become ASCII. "、" turns into a comma just as "，" does, so the two match
// each other. Case is kept, and so are "《》" and "…".
TEST(OverlapDedup, NormalizeForOverlap) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  你好，世界！ ", "你好,世界!"},
      {"a \t\n b\u3000\u3000c", "a b c"},
      {"【注】（一）：；？。、", "[注](一):;?.,"},
      {"“引号”‘单’", "\"引号\"'单'"},
      {"《书》…", "《书》…"},
      {"ABC", "ABC"},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_for_overlap(c.input), c.expected) << c.input;
}

// Gives the length in characters of the longest end of the first string that starts the second:
// "abcde" and "cdefg" share "cde", so 3. A shared length of 1 is reported as 0, as for "ab" and
// "b".
TEST(OverlapDedup, OverlapLength) {
  const struct {
    std::string earlier;
    std::string later;
    std::size_t expected;
  } cases[] = {
      {"abcde", "cdefg", 3}, {"aaaa", "aaa", 3},         {"ab", "b", 0},
      {"同样", "同样", 2},   {"", "x", 0},               {"开会", "会议", 0},
      {"下午三点开会", "三点开会讨论", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlap_length(c.earlier, c.later), c.expected) << c.earlier << " | " << c.later;
  }
}

TEST(OverlapDedup, CharacterClasses) {
  for (char32_t c : std::u32string(U"!/:@[`{~\u2018\u2019\u201C\u201D…、。《》【】！（），：；？")) {
    // Cast to a number so that a failure prints the code point.
    EXPECT_TRUE(is_punctuation_char(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : std::u32string(U"09azAZ \u3000中—·「")) {
    EXPECT_FALSE(is_punctuation_char(c)) << static_cast<unsigned>(c);
  }
  // A particle such as "吗" counts only at the end, with trailing blanks passed over; question
  // words count anywhere in the text.
  const struct {
    std::string text;
    bool expected;
  } questions[] = {
      {"你去吗", true},       {"你去呢 ", true},     {"好嘛", true},  {"吗你去", false},
      {"为什么这样", true},   {"需不需要帮忙", true}, {"好的", false}, {"", false},
  };
  for (const auto& q : questions) EXPECT_EQ(contains_question_word(q.text), q.expected) << q.text;
  for (const std::string word :
       {"什么", "怎么", "怎样", "为什么", "哪里", "哪儿", "多少", "几点", "是不是", "能不能",
        "要不要", "有没有", "会不会", "需不需要", "对不对", "行不行"}) {
    // The word stands in mid-sentence and the text ends without a particle, so only the word
    // itself can produce the match.
    EXPECT_TRUE(contains_question_word("我想知道" + word + "去")) << word;
  }
}

}  // namespace
}  // namespace voxella::core
