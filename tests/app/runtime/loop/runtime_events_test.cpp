#include "app/runtime/loop/runtime_events.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/runtime_fakes.h"

namespace voxella::app::runtime {
namespace {

TEST(RuntimeEvents, PayloadsAreWrittenByteForByte) {
  struct Case {
    std::string payload;
    std::string json;
  };
  const Case cases[] = {
      {task_state_changed_payload("recording", "trace-1", Domain::CustomerService, PressType::HelpMeDo),
       R"({"state":"recording","trace_id":"trace-1","domain":"customer_service","press_type":"help_me_do"})"},
      {task_state_changed_payload("idle", "", std::nullopt, std::nullopt),
       R"({"state":"idle","trace_id":"","domain":null,"press_type":null})"},
      {waiting_insert_changed_payload(true, 12, DisplaySurface::ResultCard),
       R"({"has_pending":true,"text_chars":12,"display_surface":"result_card"})"},
      {waiting_insert_changed_payload(false, std::nullopt, DisplaySurface::FeedbackCard),
       R"({"has_pending":false,"text_chars":null,"display_surface":"feedback_card"})"},
      {error_notice_payload("ERR_UNDO_001", "撤销失败：\"文本\"已变化"),
       R"({"code":"ERR_UNDO_001","message":"撤销失败：\"文本\"已变化"})"},
      {permission_guidance_payload(kMicrophonePermission), R"({"kind":"microphone"})"},
      {result_card_insert_failed_payload(1300), R"({"text_chars":1300})"},
      {auto_dict_learned_payload(-3, "扣子", "Coze"), R"({"entry_id":-3,"wrong_term":"扣子","correct_term":"Coze"})"},
      {preferences_changed_payload({"style_preference", "length_hint"}),
       R"({"keys":["style_preference","length_hint"]})"},
      {preferences_changed_payload({}), R"({"keys":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payload, c.json);
}

TEST(RuntimeEvents, BroadcastAndResultCardRouting) {
  testing::FakeEmitter app;
  emit_error_notice(app, "ERR_SND_001", "发送失败");
  emit_result_card_event(app, kResultCardInsertFailedEvent, result_card_insert_failed_payload(3));
  ASSERT_EQ(app.sent.size(), 2U);
  EXPECT_EQ(app.sent[0], (testing::Emitted{"", "error_notice", R"({"code":"ERR_SND_001","message":"发送失败"})"}));
  EXPECT_EQ(app.sent[1], (testing::Emitted{"result-card", "result_card_insert_failed", R"({"text_chars":3})"}));
}

TEST(RuntimeEvents, RefusedEmitIsLoggedAndIgnored) {
  testing::FakeEmitter app;
  app.refusal = "window not found";
  base::CapturedLines lines;
  emit_permission_guidance(app, kMicrophonePermission);
  emit_result_card_event(app, kResultCardShowEvent, "{}");
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "[runtime] emit event failed: event=permission_guidance_requested, err=window not found",
                               "[runtime] emit event failed: event=result_card_show, err=window not found"}));
}

}  // namespace
}  // namespace voxella::app::runtime
