/*
 * Checks the commands that list, fetch, delete and clear recent results, each called by name with
 * JSON arguments and judged by its answer text. Results are put straight into a result center
 * shared through the services, so no dictation is run. The switch for saving history text decides
 * whether text is handed out, and it is off until a test turns it on. A frozen clock stamps the
 * results, which makes their order and creation times exact.
 */
#include "app/commands/recent_result_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapters/storage/preferences_store.h"
#include "app/commands/command_fixture.h"
#include "app/runtime/delivery/result_center.h"
#include "base/json/value.h"
#include "base/time.h"

namespace voxella::app::commands {
namespace VOXELLA_FILE_LOCAL {

namespace json = base::json;

// Repeats whole units, so a multi-byte character is never split: 250 times "长" is 250 characters
// but 750 bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The commands over a result center filled directly, the preferences without a database.
class RecentResultCommandsTest : public testing::CommandFixture {
 protected:
  // The clock is frozen before any result is added, so results added without an advance in between
  // share one created_at.
  RecentResultCommandsTest() : clock_(base::WallTime{std::chrono::milliseconds{1'800'000'000'000}}) {
    services_->result_center = std::make_shared<runtime::ResultCenter>();
    services_->preferences = std::make_shared<storage::PreferencesStore>(nullptr);
  }

  // The instruction comes back as the title of the full form, while summaries carry a fixed title.
  // If the center refuses the entry, the test is marked failed and goes on with a blank result.
  runtime::RecentTextResult add(std::string text, std::string instruction = "整理") {
    auto added = services_->result_center->add_recent_result("task", "trace", std::move(instruction), std::move(text),
                                                             "provider", std::nullopt);
    EXPECT_TRUE(added);
    return added.value_or(runtime::RecentTextResult{});
  }
  // A fatal assertion here leaves only this helper; the test that called it continues.
  void set_saving(bool on) {
    ASSERT_TRUE(services_->preferences->set_preference("save_history_text_enabled", on ? "true" : "false").ok());
  }
  json::Value list() {
    const std::string got = outcome("list_recent_text_results", "{}");
    EXPECT_TRUE(got.starts_with("ok:")) << got;
    // Cuts off the three characters of "ok:". The bound matters for a shorter answer, where substr
    // would throw instead of letting the check above report the failure.
    auto value = json::parse(std::string_view(got).substr(std::min<std::size_t>(3, got.size())));
    return value.ok() ? *value : json::Value{};
  }
  // Doubled braces print as single ones. The id is inserted without escaping, so it must not
  // contain quotes or backslashes.
  static std::string id_args(std::string_view id) { return fmt::format(R"({{"resultId":"{}"}})", id); }

  base::FrozenWallClock clock_;
};

TEST_F(RecentResultCommandsTest, AnEmptyCenterAnswersNothingFound) {
  // With saving off the last call would be answered by the switch and not by the missing id.
  set_saving(true);
  EXPECT_EQ(outcome("list_recent_text_results", "{}"), "ok:[]");
  EXPECT_EQ(outcome("clear_recent_text_results", "{}"), "ok:0");
  EXPECT_EQ(outcome("delete_recent_text_result", id_args("hmd-result-x")), "ok:false");
  EXPECT_EQ(outcome("get_recent_text_result", id_args("hmd-result-x")), "result not found: hmd-result-x");
}

TEST_F(RecentResultCommandsTest, SummariesAreNewestFirstStableWithTheFixedTitleAndTheLongPreview) {
  const auto first = add(repeat("长", 250));
  const auto tied = add("同一毫秒");  // same created_at as the first: stored order kept
  // Five milliseconds make the third result strictly newer than the tied pair, so it must move to
  // the front.
  clock_.advance(std::chrono::milliseconds{5});
  const auto newest = add("最新");
  set_saving(true);

  json::Value items = list();
  ASSERT_EQ(items.as_array().size(), 3u);
  EXPECT_EQ(items.as_array()[0].find("result_id")->as_string(), newest.result_id);
  EXPECT_EQ(items.as_array()[1].find("result_id")->as_string(), first.result_id);
  EXPECT_EQ(items.as_array()[2].find("result_id")->as_string(), tied.result_id);
  const auto& summary = items.as_array()[1];
  EXPECT_EQ(summary.find("title")->as_string(), "结果已生成");
  // Length is counted in characters, 250, and not in the 750 bytes.
  EXPECT_EQ(summary.find("text_chars")->as_uint(), 250u);
  // The text of 250 characters exceeds the 200 of a summary preview, so it is cut there and an
  // ellipsis is added.
  EXPECT_EQ(summary.find("text_preview")->as_string(), repeat("长", 200) + "…");
  EXPECT_EQ(items.as_array()[0].find("title")->as_string(), "结果已生成");

  // The full form keeps the stored 120-character preview and its own title.
  const std::string full = outcome("get_recent_text_result", id_args(first.result_id));
  ASSERT_TRUE(full.starts_with("ok:")) << full;
  auto value = json::parse(std::string_view(full).substr(3));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->find("text_preview")->as_string(), repeat("长", 120) + "…");
  EXPECT_EQ(value->find("text")->as_string(), repeat("长", 250));
  EXPECT_EQ(value->find("title")->as_string(), "整理");
  EXPECT_EQ(value->find("created_at")->as_int(), 1'800'000'000'000);
}

TEST_F(RecentResultCommandsTest, WithSavingOffTheTextIsRefusedWhileTheListKeepsItsSize) {
  // No set_saving call here: the store's default is off.
  const auto entry = add("一段结果");
  EXPECT_EQ(outcome("get_recent_text_result", id_args(entry.result_id)), "history text saving is disabled");
  // An unknown id gets the same answer as a known one, so the switch is checked before the id is
  // looked up.
  EXPECT_EQ(outcome("get_recent_text_result", id_args("hmd-result-missing")), "history text saving is disabled");
  json::Value items = list();
  ASSERT_EQ(items.as_array().size(), 1u);
  EXPECT_FALSE(items.as_array()[0].find("has_text")->as_bool());
  EXPECT_TRUE(items.as_array()[0].find("text_preview")->is_null());
  // The size survives although preview and text are withheld: "一段结果" has four characters.
  EXPECT_EQ(items.as_array()[0].find("text_chars")->as_uint(), 4u);
  // Deletes do not depend on the switch.
  EXPECT_EQ(outcome("delete_recent_text_result", id_args(entry.result_id)), "ok:true");
}

TEST_F(RecentResultCommandsTest, IdsMatchByteForByteAndADeleteKeepsTheOthers) {
  set_saving(true);
  const auto a = add("甲");
  const auto b = add("乙");
  std::string upper = a.result_id;
  // The cast to unsigned char is required, since toupper is undefined for negative values. The
  // test relies on the id containing a lowercase letter; otherwise both spellings would be equal.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome("get_recent_text_result", id_args(upper)), "result not found: " + upper);
  EXPECT_EQ(outcome("delete_recent_text_result", id_args(upper)), "ok:false");

  add("丙");
  EXPECT_EQ(outcome("delete_recent_text_result", id_args(a.result_id)), "ok:true");
  // Deleting the same id again is no error, just false.
  EXPECT_EQ(outcome("delete_recent_text_result", id_args(a.result_id)), "ok:false");
  EXPECT_EQ(list().as_array().size(), 2u);
  EXPECT_TRUE(outcome("get_recent_text_result", id_args(b.result_id)).starts_with("ok:"));
  // Clear answers how many entries it removed: three were added and one deleted, which leaves two.
  EXPECT_EQ(outcome("clear_recent_text_results", "{}"), "ok:2");
  EXPECT_EQ(outcome("list_recent_text_results", "{}"), "ok:[]");
}

}  // namespace
}  // namespace voxella::app::commands
