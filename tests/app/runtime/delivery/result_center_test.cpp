/*
 * Checks the store of recent results: how a record is built from raw values, when the oldest is
 * dropped, and how records become JSON. A record enters through add_recent_result, which takes its
 * stamp from the wall clock, so tests that depend on order or stamps freeze that clock first.
 * Records are appended until the limit of 20 is passed; overflow sorts them by stamp and drops the
 * oldest. The summary form is derived from a finished record by a free function and leaves the
 * store alone.
 */
#include "app/runtime/delivery/result_center.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/json/writer.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using std::chrono::milliseconds;

// n counts whole units, not bytes: 24 copies of "问" are 24 characters but 72 bytes in UTF-8, which
// is why the length limits below can be tested in characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const base::WallTime kStart{std::chrono::milliseconds{1767225600000}};  // 2026-01-01T00:00:00Z

TEST(ResultCenter, TwentyFirstResultDropsTheOldest) {
  base::FrozenWallClock wall(kStart);
  ResultCenter center;
  for (int i = 1; i <= 21; ++i) {
    ASSERT_TRUE(center.add_recent_result(std::nullopt, fmt::format("trace-{}", i), "", "text", {}, {}));
    // Distinct stamps are what let the overflow sort turn the list round. With equal stamps the
    // order would stay as inserted, as the next test shows.
    wall.advance(milliseconds{1});
  }
  auto list = center.entries();
  ASSERT_EQ(list.size(), 20U);
  // Newest first after the overflow: 21 down to 2.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].trace_id, fmt::format("trace-{}", 21 - i));

  // The list now runs 21 down to 2, and the new record is stamped 21 ms after the start. Appending
  // alone would leave it last, so finding it in front proves a second sort.
  ASSERT_TRUE(center.add_recent_result(std::nullopt, "trace-22", "", "text", {}, {}));
  list = center.entries();
  ASSERT_EQ(list.size(), 20U);
  EXPECT_EQ(list.front().trace_id, "trace-22") << "sorted again on overflow";
  EXPECT_EQ(list.back().trace_id, "trace-3");
}

TEST(ResultCenter, OverflowWithinOneMillisecondStillDropsTheOldest) {
  base::FrozenWallClock wall(kStart);
  ResultCenter center;
  // All 21 records share one stamp, so the stamp cannot tell which is oldest; insertion order has
  // to. Simply cutting the tail of the list would drop trace-21 instead of trace-1.
  for (int i = 1; i <= 21; ++i) center.add_recent_result(std::nullopt, fmt::format("trace-{}", i), "", "t", {}, {});
  auto list = center.entries();
  ASSERT_EQ(list.size(), 20U);
  EXPECT_EQ(list.front().trace_id, "trace-2");  // equal stamps keep their order
  EXPECT_EQ(list.back().trace_id, "trace-21");
  // The next one goes to the end and pushes out the oldest, trace-2.
  center.add_recent_result(std::nullopt, "trace-22", "", "t", {}, {});
  list = center.entries();
  EXPECT_EQ(list.front().trace_id, "trace-3");
  EXPECT_EQ(list.back().trace_id, "trace-22");
}

TEST(ResultCenter, BuildsRecordFromTrimmedValues) {
  struct Case {
    std::string name;
    std::string instruction;
    std::string text;
    std::optional<std::string> provider;
    std::string title;
    std::string stored_instruction;
    std::optional<std::string> stored_provider;
  };
  // Exactly at the title limit: 24 characters stay whole, while 25 become the first 24 plus an
  // ellipsis. The stored instruction keeps all 25.
  const std::string i24 = repeat("问", 24);
  const Case cases[] = {
      {"blank instruction titles from text", "   ", "  答案在这里  ", "model", "答案在这里", "", "model"},
      {"24 characters kept", i24, "t", std::nullopt, i24, i24, std::nullopt},
      {"25 characters cut", repeat("问", 25), "t", std::nullopt, i24 + "…", repeat("问", 25), std::nullopt},
      {"text title cut", "", repeat("字", 30), std::nullopt, repeat("字", 24) + "…", "", std::nullopt},
      {"one-space provider is absent", " do it ", "t", " ", "do it", "do it", std::nullopt},
      {"padded provider kept as is", "", "t", " gpt ", "t", "", " gpt "},
  };
  for (const auto& c : cases) {
    ResultCenter center;
    // The provider value is passed as the source label too, so one expected value checks that both
    // follow the same rule: blank becomes absent, anything else keeps its padding.
    auto r = center.add_recent_result("hmd-task-1", "trace-1", c.instruction, c.text, c.provider, c.provider);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->title, c.title) << c.name;
    EXPECT_EQ(r->instruction, c.stored_instruction) << c.name;
    EXPECT_EQ(r->text, std::string(base::utf8::trim(c.text))) << c.name;
    EXPECT_EQ(r->provider, c.stored_provider) << c.name;
    EXPECT_EQ(r->source_label, c.stored_provider) << c.name;
    EXPECT_TRUE(r->result_id.starts_with("hmd-result-")) << c.name;
    // 11 is the length of the "hmd-result-" prefix, so the whole id is 47 bytes.
    EXPECT_EQ(r->result_id.size(), 11 + 36U);
  }
}

TEST(ResultCenter, BlankTextIsNotStored) {
  ResultCenter center;
  // The ideographic space U+3000 counts as blank along with ASCII whitespace, and a usable
  // instruction does not save a record without text.
  EXPECT_FALSE(center.add_recent_result(std::nullopt, "trace-1", "instruction", " \n\u3000", {}, {}));
  EXPECT_TRUE(center.entries().empty());
}

TEST(ResultCenter, PreviewsAndSummary) {
  ResultCenter center;
  // 130 lies between the two preview limits: the record's preview is cut to 120 characters plus an
  // ellipsis, 121 in all, while the summary's limit of 200 leaves the text whole. The summary must
  // therefore start from the full text, not from the shortened preview.
  const std::string text = repeat("字", 130);
  auto r = center.add_recent_result(std::nullopt, "trace-1", "看看", text, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(base::utf8::count_scalars(r->text_preview), 121U);
  EXPECT_TRUE(r->text_preview.ends_with("…"));
  const auto s = to_recent_text_result_summary(*r);
  EXPECT_EQ(s.text_preview, text);
  EXPECT_EQ(s.text_chars, 130U);
  // The summary carries a fixed title and not the record's own, which here would be "看看".
  EXPECT_EQ(s.title, "结果已生成");
  EXPECT_TRUE(s.has_text);

  const auto two = to_recent_text_result_summary(*center.add_recent_result(std::nullopt, "t", "", "中文", {}, {}));
  EXPECT_EQ(two.text_chars, 2U);
  const auto long_summary =
      to_recent_text_result_summary(*center.add_recent_result(std::nullopt, "t", "", repeat("a", 250), {}, {}));
  EXPECT_EQ(long_summary.text_preview, repeat("a", 200) + "…");
}

TEST(ResultCenter, JsonFormsByteForByte) {
  base::FrozenWallClock wall(kStart);
  ResultCenter center;
  auto r = center.add_recent_result("hmd-task-9", "trace-9", "总结一下", "好的", " p ", std::nullopt);
  ASSERT_TRUE(r);
  // Comparing the whole string pins the key order, null for an absent value and the untrimmed
  // provider. The id is spliced in from the record because the test cannot know it beforehand.
  EXPECT_EQ(
      base::json::to_json(*r),
      R"({"result_id":")" + r->result_id +
          R"(","task_id":"hmd-task-9","trace_id":"trace-9","title":"总结一下","instruction":"总结一下",)"
          R"("text":"好的","text_preview":"好的","provider":" p ","source_label":null,"created_at":1767225600000})");
  EXPECT_EQ(base::json::to_json(to_recent_text_result_summary(*r)),
            R"({"result_id":")" + r->result_id +
                R"(","task_id":"hmd-task-9","trace_id":"trace-9","title":"结果已生成","has_text":true,"text_chars":2,)"
                R"("text_preview":"好的","provider":" p ","source_label":null,"created_at":1767225600000})");
}

TEST(ResultCenter, ListFindRemoveClear) {
  base::FrozenWallClock wall(kStart);
  ResultCenter center;
  auto a = center.add_recent_result(std::nullopt, "trace-a", "", "a", {}, {});
  wall.advance(milliseconds{5});
  auto b = center.add_recent_result(std::nullopt, "trace-b", "", "b", {}, {});
  auto listed = center.list_newest_first();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].trace_id, "trace-b");
  EXPECT_EQ(center.entries()[0].trace_id, "trace-a") << "stored order is untouched by listing";
  // Compares the whole record, not just its id.
  EXPECT_EQ(center.find(a->result_id), a);
  EXPECT_FALSE(center.find("hmd-result-none"));
  // The return value is the number of records removed, so repeating the call is harmless and
  // yields 0.
  EXPECT_EQ(center.remove(a->result_id), 1U);
  EXPECT_EQ(center.remove(a->result_id), 0U);
  EXPECT_EQ(center.clear(), 1U);
  EXPECT_TRUE(center.entries().empty());
}

}  // namespace
}  // namespace voxella::app::runtime
