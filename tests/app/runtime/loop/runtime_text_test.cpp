/*
 * Checks the text helpers of the runtime, mostly with tables of inputs and expected results. The
 * helpers keep no state, so the cases are independent and new rows can go anywhere. A shared theme
 * is that lengths count characters and not bytes, and that blank text is treated like missing
 * text.
 */
#include "app/runtime/loop/runtime_text.h"

#include <gtest/gtest.h>

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

TEST(RuntimeText, HashTextCountsScalarsAndShowsLow32Bits) {
  struct Case {
    std::string text;
    std::string fingerprint;
  };
  // The length counts characters: 微信 takes six bytes in UTF-8 but gives len=2.
  const Case cases[] = {
      {"", "len=0 hash=23c53def"},
      {"abc", "len=3 hash=895a251d"},
      {"Notepad", "len=7 hash=afa67f87"},
      {"微信", "len=2 hash=072220c3"},  // zero-padded to eight digits
  };
  for (const auto& c : cases) EXPECT_EQ(hash_text(c.text), c.fingerprint);
}

TEST(RuntimeText, TailsMatch) {
  struct Case {
    std::string a, b;
    bool match;
  };
  // White space at the ends is ignored, either text may be the longer one, and an empty tail
  // matches anything. In the last row X and Y are the first of exactly 20 characters, so they
  // still count; in the row before they lie outside.
  const Case cases[] = {
      {"今天天气很好 hello", "hello", true},
      {"anything", "", true},
      {"", "   ", true},
      {"abc", "abd", false},
      {"hello  \n", "say hello", true},
      // Only the last 20 characters count.
      {"XXXXX12345678901234567890", "YYYYY12345678901234567890", true},
      {"X1234567890123456789", "Y1234567890123456789", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tails_match(c.a, c.b), c.match) << c.a << " | " << c.b;
}

TEST(RuntimeText, TextChangedAfterInsert) {
  struct Case {
    std::string inserted;
    std::optional<std::string> observed;
    bool changed;
  };
  // Case and white space are ignored when searching for the inserted text. Blank text on either
  // side counts as changed.
  const Case cases[] = {
      {"Hello World", "prefix hello   world suffix", false},
      {"Hello World", "HELLOWORLD", false},
      {"Hello World", std::nullopt, true},
      {"Hello World", " \n ", true},
      {"Hello World", "Hello Wrld", true},
      {"   ", "some text", true},
      {"ÄÖ", "äö", false},  // Unicode lower case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_changed_after_insert(c.inserted, c.observed), c.changed) << c.inserted;
  }
}

TEST(RuntimeText, PickSnapshotTextPrefersLiveWhenAllowed) {
  const std::optional<std::string> live = " live ", cached = "cached", blank = "  ", none;
  auto pick = pick_snapshot_text(live, cached, true);
  ASSERT_TRUE(pick);
  // White space only decides whether a text is usable; the chosen text is returned untrimmed.
  EXPECT_EQ(pick->text, " live ");
  EXPECT_EQ(pick->source, "live");
  EXPECT_EQ(pick_snapshot_text(live, cached, false)->source, "cache");
  EXPECT_EQ(pick_snapshot_text(blank, cached, true)->source, "cache");
  EXPECT_FALSE(pick_snapshot_text(blank, blank, true));
  EXPECT_FALSE(pick_snapshot_text(none, none, true));
}

TEST(RuntimeText, ModelTranslationAnswer) {
  const std::optional<std::string> none, quota = "quota";
  EXPECT_TRUE(is_model_translation_answer("doubao", none));
  EXPECT_FALSE(is_model_translation_answer("doubao", quota));
  // The name is compared without regard to case.
  EXPECT_FALSE(is_model_translation_answer("FallBack", none));
  EXPECT_FALSE(is_model_translation_answer("fallback", none));
  // Only the whole name marks the stand-in answer; a provider merely containing it is a model.
  EXPECT_TRUE(is_model_translation_answer("local-fallback", none));
  EXPECT_TRUE(is_model_translation_answer("", none));
}

TEST(RuntimeText, CleanOptionalText) {
  EXPECT_FALSE(clean_optional_text(" \t", KeepOriginal::Yes));
  EXPECT_EQ(clean_optional_text(" a ", KeepOriginal::Yes), " a ");
  EXPECT_EQ(clean_optional_text(" a ", KeepOriginal::No), "a");
}

TEST(RuntimeText, StripControlCharactersKeepsTabsLineBreaksAndEveryOtherCharacter) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string kept;
    std::size_t removed;
  };
  // The s suffix keeps embedded zero bytes, and the split literal stops the hex escape from
  // absorbing the c. Removing the escape character leaves the rest of its sequence, "[31m", as
  // plain text.
  const Case cases[] = {
      {"a\0b\x07" "c"s, "abc", 2},
      {"\0\0"s, "", 2},
      {"行一\t\r\n行二"s, "行一\t\r\n行二", 0},
      {"\x1b[31m红\x1f"s, "[31m红", 2},
      {"del\x7f stays, so does \u00a0 and 字"s, "del\x7f stays, so does \u00a0 and 字", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // The function edits its argument in place, so each case works on a copy.
    std::string text = c.text;
    EXPECT_EQ(strip_control_characters(text), c.removed) << ::testing::PrintToString(c.text);
    EXPECT_EQ(text, c.kept);
  }
}

}  // namespace
}  // namespace voxella::app::runtime
