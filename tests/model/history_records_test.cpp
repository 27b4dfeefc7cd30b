/*
 * Pins the JSON written for stored history. A HistoryRecord is first reduced to a HistoryListItem
 * and then serialized, while a HistoryTextView is filled in directly and goes through a serializer
 * that can report failure. The output is compared as whole strings, so member order, nulls and
 * escaping are all fixed by these tests.
 */
#include "model/history_records.h"

#include <gtest/gtest.h>

#include <string>

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Fills raw_asr, app_name, app_executable and window_title as well, so that a leak of one of them
// into the list JSON breaks the exact comparison.
HistoryRecord full_record() {
  HistoryRecord r;
  r.id = 12;
  r.trace_id = "tr";
  r.task_id = "tk";
  r.press_type = PressType::HelpMeDo;
  r.raw_asr = "raw words";
  r.final_text = "final words";
  r.domain = Domain::CustomerService;
  r.scene = Scene::ChatReply;
  r.style = StylePreference::SichuanLight;
  r.prompt_version = "v3";
  r.app_name = "notepad.exe";
  r.app_executable = "C:\\Windows\\notepad.exe";
  r.window_title = "secret title";
  r.duration_ms = 1500;
  r.output_chars = 11;
  r.status = TaskOutcome::WaitingInsert;
  r.error_code = "ERR_X";
  r.created_at = "2026-12-15T10:00:00.000+08:00";
  return r;
}

// The final text shows up only through has_text and text_preview. At 11 characters it is under the
// limit and appears whole.
TEST(HistoryListItem, CarriesEveryKeyButNoTextsOrWindow) {
  EXPECT_EQ(serialize_history_list_item(to_history_list_item(full_record())),
            R"({"id":12,"trace_id":"tr","task_id":"tk","press_type":"help_me_do","domain":"customer_service",)"
            R"("scene":"chat_reply","style":"sichuan_light","prompt_version":"v3","duration_ms":1500,)"
            R"("output_chars":11,"status":"waiting_insert","error_code":"ERR_X",)"
            R"("created_at":"2026-12-15T10:00:00.000+08:00","has_text":true,"text_preview":"final words"})");

  // A default record shows which members have no null form: the trace and task ids become empty
  // strings, press_type is short and status is success.
  HistoryRecord bare;
  EXPECT_EQ(serialize_history_list_item(to_history_list_item(bare)),
            R"({"id":null,"trace_id":"","task_id":"","press_type":"short","domain":null,"scene":null,"style":null,)"
            R"("prompt_version":null,"duration_ms":null,"output_chars":null,"status":"success","error_code":null,)"
            R"("created_at":null,"has_text":false,"text_preview":null})");
}

// The limit counts characters, not UTF-8 bytes: 200 ideographs take 600 bytes and pass unchanged,
// while 201 are cut to 600 bytes plus a three-byte ellipsis. Absent and empty text both give no
// preview.
TEST(HistoryListItem, PreviewKeepsTwoHundredCharactersThenAnEllipsis) {
  const std::string han = "\xE5\xAD\x97";  // 字
  struct Case {
    std::string name;
    std::optional<std::string> final_text;
    bool has_text;
    std::optional<std::string> preview;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"blank counts as text", " ", true, " "},
      {"200 ideographs", repeat(han, 200), true, repeat(han, 200)},
      {"201 ideographs", repeat(han, 201), true, repeat(han, 200) + "\xE2\x80\xA6"},
      {"201 letters", repeat("a", 201), true, repeat("a", 200) + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    HistoryRecord r;
    r.final_text = c.final_text;
    const HistoryListItem item = to_history_list_item(r);
    EXPECT_EQ(item.has_text, c.has_text) << c.name;
    EXPECT_EQ(item.text_preview, c.preview) << c.name;
  }
}

TEST(HistoryTextView, WritesIdStatusAndText) {
  struct Case {
    std::int64_t id;
    HistoryTextStatus status;
    const char* final_text;  // nullptr: none
    std::string json;
  };
  // The last row passes a real line feed, but its raw string expects a backslash followed by n.
  // The Chinese characters stay unescaped.
  const Case cases[] = {
      {7, HistoryTextStatus::NotSaved, nullptr, R"({"id":7,"status":"not_saved","final_text":null})"},
      {8, HistoryTextStatus::ExpiredOrCleared, nullptr, R"({"id":8,"status":"expired_or_cleared","final_text":null})"},
      {9, HistoryTextStatus::Available, "你好\n", R"({"id":9,"status":"available","final_text":"你好\n"})"},
  };
  for (const Case& c : cases) {
    HistoryTextView view{c.id, c.status, std::nullopt};
    // Guarded because building a std::string from a null pointer is undefined.
    if (c.final_text) view.final_text = c.final_text;
    auto json = serialize_history_text_view(view);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json);
  }
}

}  // namespace
}  // namespace voxella::model
