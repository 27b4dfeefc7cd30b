/*
 * Checks how context for a help-me-do task is chosen, shortened and wrapped. One function picks
 * clipboard, selection or nothing from the instruction and the clipboard sequence; another cuts
 * long text; two more build items with an id, a role and a UTC time.
 */
#include "core/assistant/help_me_do_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A changed clipboard sequence wins first, then words about the clipboard or copying, then words
// pointing at a selection. "总结一下" counts alone, spaces trimmed, but "总结一下会议" gives None.
TEST(HelpMeDoContextChoice, FirstRuleThatAppliesWins) {
  using enum HelpMeDoContextChoice;
  struct Case {
    std::uint32_t current_sequence;  // the baseline is 7
    std::string instruction;
    HelpMeDoContextChoice expected;
  };
  const Case cases[] = {
      {8, "翻译这段", Clipboard},  // a copy during the recording beats the deixis word
      {8, "随便说点什么", Clipboard},
      {7, "把剪贴板的翻译一下", Clipboard},
      {7, "翻译我复制的内容", Clipboard},
      {7, "翻译这段", Selection},
      {7, " 总结一下 ", Selection},
      {7, "总结一下", Selection},
      {7, "请帮我总结一下这个文档", Selection},  // through "这个"
      {7, "总结一下会议", None},
      {7, "翻译成英文", Selection},
      {7, "TRANSLATE 这篇", Selection},
      {7, "", None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_help_me_do_context_source(7, c.current_sequence, c.instruction), c.expected) << c.instruction;
  }
}

// The limit counts characters: 8000 times "字" is 24000 bytes and passes without a log line.
TEST(TruncateContextText, CutsPast8000ScalarsWithALengthLine) {
  base::CapturedLines lines;
  const std::string whole = repeat("字", 8000);
  EXPECT_EQ(truncate_context_text(whole), whole);
  EXPECT_TRUE(lines.lines().empty());

  const std::string cut = truncate_context_text(whole + "尾");
  EXPECT_EQ(cut, whole);
  EXPECT_EQ(base::utf8::count_scalars(cut), 8000U);
  EXPECT_TRUE(lines.contains("[context_capture] 剪贴板文本过长 (8001 字符)，截断到 8000"));
  EXPECT_FALSE(lines.contains_fragment("字字"));
}

TEST(CapturedTextItems, CarryTheirPrefixesRolesAndUtcMillis) {
  // The patterns accept lower-case version 4 UUIDs after the prefix.
  const std::regex clip_id("^clip-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::regex sel_id("^sel-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // 2026-01-31T08:05:09.123Z
  const auto clip = clipboard_text_item("abc", 1769846709123);
  EXPECT_TRUE(std::regex_match(clip.id, clip_id)) << clip.id;
  EXPECT_EQ(clip.source, "clipboard_text");
  EXPECT_EQ(clip.role, "clipboard_context");
  EXPECT_EQ(clip.text, "abc");
  EXPECT_EQ(clip.captured_at, "2026-01-31T08:05:09.123Z");

  // The clipboard item was given its time; the selection item reads the wall clock, frozen here at
  // the same millisecond.
  base::FrozenWallClock wall(base::WallTime{std::chrono::milliseconds{1769846709123}});
  // One character over the limit shows that building an item also truncates its text.
  const auto sel = selection_text_item(repeat("a", 8001));
  EXPECT_TRUE(std::regex_match(sel.id, sel_id)) << sel.id;
  EXPECT_EQ(sel.source, "selected_text");
  EXPECT_EQ(sel.role, "selected_context");
  EXPECT_EQ(sel.text.size(), 8000U);
  EXPECT_EQ(sel.captured_at, "2026-01-31T08:05:09.123Z");
  EXPECT_NE(selection_text_item("a").id, sel.id);
}

}  // namespace
}  // namespace voxella::core
