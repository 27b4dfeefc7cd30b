/*
 * Builds the records that commands return, along with the outgoing help request, and compares
 * their JSON character by character. Answers write unset values as null so that their keys are
 * fixed, while the request leaves unset keys out. Functions ending in _to_json return a result
 * that answer unwraps; the serialize functions give their text directly. The final tests cover the
 * key matcher used for replies and the names written for enum values.
 */
#include "model/command_answers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// The fixtures name only the fields that matter; the rest are value-initialised on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace voxella::model {
namespace VOXELLA_FILE_LOCAL {

// Unwraps a written answer. On failure it records the test failure and returns an empty string, so
// the caller's comparison also fails and the missing value is never dereferenced.
std::string answer(const base::Result<std::string>& result) {
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : std::string();
}

TEST(CommandAnswers, WriteFixedKeyOrderWithAbsentValuesAsNull) {
  // Only state and version are set. Unset optionals come out as null, while has_pending_insert is
  // a plain bool and shows false.
  AppStatus idle{.current_state = "idle", .version = "1.2.3"};
  EXPECT_EQ(answer(app_status_to_json(idle)),
            R"({"current_state":"idle","last_task_trace_id":null,"last_task_result":null,)"
            R"("last_task_press_type":null,"last_task_duration_ms":null,"has_pending_insert":false,)"
            R"("pending_insert_text_chars":null,"last_error":null,"version":"1.2.3"})");

  // With every field set, the same keys must appear in the same order; numbers are written without
  // quotes.
  AppStatus busy{.current_state = "recording",
                 .last_task_trace_id = "trace-1",
                 .last_task_result = "success",
                 .last_task_press_type = "short",
                 .last_task_duration_ms = 1500,
                 .has_pending_insert = true,
                 .pending_insert_text_chars = 12,
                 .last_error = "ERR_ASR_004",
                 .version = "1.2.3"};
  EXPECT_EQ(answer(app_status_to_json(busy)),
            R"({"current_state":"recording","last_task_trace_id":"trace-1","last_task_result":"success",)"
            R"("last_task_press_type":"short","last_task_duration_ms":1500,"has_pending_insert":true,)"
            R"("pending_insert_text_chars":12,"last_error":"ERR_ASR_004","version":"1.2.3"})");

  // Quotes and the line break inside the texts must be escaped, Chinese text is written as it is,
  // and a negative created_at is kept. task_id and source_label are unset and become null.
  RecentTextResult result{.result_id = "r1",
                          .trace_id = "t1",
                          .title = "标题",
                          .instruction = "do \"it\"",
                          .text = "line1\nline2",
                          .text_preview = "line1",
                          .provider = "p",
                          .created_at = -5};
  EXPECT_EQ(answer(recent_text_result_to_json(result)),
            R"({"result_id":"r1","task_id":null,"trace_id":"t1","title":"标题","instruction":"do \"it\"",)"
            R"("text":"line1\nline2","text_preview":"line1","provider":"p","source_label":null,"created_at":-5})");

  RecentTextResultSummary summary{.result_id = "r1",
                                  .task_id = "task-1",
                                  .trace_id = "t1",
                                  .title = "x",
                                  .has_text = true,
                                  .text_chars = 11,
                                  .created_at = 1700000000000};
  // The summary carries has_text and text_chars in place of the instruction and the full text.
  // This string is used twice, so the single form and the list element cannot differ.
  const std::string summary_json =
      R"({"result_id":"r1","task_id":"task-1","trace_id":"t1","title":"x","has_text":true,"text_chars":11,)"
      R"("text_preview":null,"provider":null,"source_label":null,"created_at":1700000000000})";
  EXPECT_EQ(serialize_recent_text_result_summary(summary), summary_json);
  EXPECT_EQ(answer(recent_text_results_to_json({summary})), "[" + summary_json + "]");
}

TEST(CommandAnswers, SmallAnswersAndEmptyValues) {
  struct Case {
    const char* what;
    base::Result<std::string> written;
    const char* expected;
  };
  // The writers run while this table is being built, so the loop below only unwraps and compares.
  // Default values matter here: an empty permission status reads as fully granted, and no pending
  // action is the bare word null. Whole doubles keep a ".0", as in 1920.0, and NaN becomes null
  // because JSON has no way to write it. An empty path stays in its list as "".
  const Case cases[] = {
      {"permissions", permission_status_to_json({}),
       R"({"accessibility":true,"input_monitoring":"granted","microphone":"granted","input_monitoring_needs_restart":false})"},
      {"nothing pending", main_window_action_to_json(std::nullopt), "null"},
      {"pending action", main_window_action_to_json(MainWindowAction::CheckUpdate), R"("check_update")"},
      {"no paths", string_list_to_json({}), "[]"},
      {"paths", string_list_to_json({"C:\\a b\\c.txt", ""}), R"(["C:\\a b\\c.txt",""])"},
      {"work area",
       work_area_to_json({.x = 0, .y = -8.5, .width = 1920, .height = 1032, .scale = 1.25, .physical = true}),
       R"({"x":0.0,"y":-8.5,"width":1920.0,"height":1032.0,"scale":1.25,"physical":true})"},
      {"work area NaN", work_area_to_json({.scale = std::nan("")}),
       R"({"x":0.0,"y":0.0,"width":0.0,"height":0.0,"scale":null,"physical":false})"},
      {"files", context_files_to_json({{"a.txt", "aGk="}}), R"([{"filename":"a.txt","content_base64":"aGk="}])"},
      {"saved", artifact_save_result_to_json({"a1", true, false}),
       R"({"artifact_id":"a1","saved":true,"rendered_pdf":false})"},
      {"opened", artifact_action_result_to_json({"a1", true}), R"({"artifact_id":"a1","ok":true})"},
      {"retry", retry_info_to_json({"task-9", AgentTaskKind::ImageEdit}),
       R"({"original_task_id":"task-9","kind":"image_edit"})"},
      {"empty task list", help_me_do_task_list_to_json({}),
       R"({"tasks":[],"counters":{"total":0,"running":0,"unread":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.written), c.expected) << c.what;

  // The event name travels beside the payload and is not repeated in it. The payload key is
  // requestId in camel case, unlike the snake case keys of the other answers.
  const auto tray = serialize_tray_popup_show_request("tray_popup_will_show", 42);
  EXPECT_EQ(tray.event, "tray_popup_will_show");
  EXPECT_EQ(tray.payload, R"({"requestId":42})");
}

TEST(CommandAnswers, AgentInputAndTaskViewEmbedTheirRecords) {
  // The block is filled by position: id, role, source, text, captured_at, chars, truncated.
  // Swapping two of its strings would still compile, so the expected JSON is what catches it.
  HelpMeDoAgentInput input{
      .task_id = "task-1",
      .instruction = "summarise",
      .trace_id = "trace-1",
      .source_kind = "selected_text",
      .context_blocks = {{"b1", "user", "selection", "text", "2024-01-01T00:00:00.000+08:00", 4, false}}};
  EXPECT_EQ(answer(help_me_do_agent_input_to_json(input)),
            R"({"task_id":"task-1","instruction":"summarise","trace_id":"trace-1","source_kind":"selected_text",)"
            R"("intent_hint":null,"context_blocks":[{"id":"b1","role":"user","source":"selection","text":"text",)"
            R"("captured_at":"2024-01-01T00:00:00.000+08:00","chars":4,"truncated":false}],)"
            R"("target_focus_app_name":null})");

  // The diagnostics hold more than may be shown. raw_transcript, route_chain and their provider
  // are given telling values so that a leak would be visible in the output.
  HelpMeDoTaskView view{.task_id = "task-1",
                        .trace_id = "trace-1",
                        .kind = AgentTaskKind::Search,
                        .status = AgentTaskStatus::Cancelled,
                        .source_kind = ContextSource::ClipboardImage,
                        .title = "t",
                        .result_chars = 3,
                        .created_at = 1,
                        .updated_at = 2,
                        .unread = true,
                        .diagnostics = IntentDiagnostics{.raw_transcript = "raw stays inside",
                                                         .intent = "search",
                                                         .primary_material = "none",
                                                         .skill_hint = "web",
                                                         .preferred_result = "text",
                                                         .route_chain = {"not", "shown"},
                                                         .execution_path = "agent",
                                                         .provider = "not shown"}};
  // The view's own provider is null although the diagnostics have one, so the two are not mixed.
  // has_result stays false beside result_chars 3: the writer copies both fields and does not
  // derive one from the other. needs_card is unset and, as part of an answer, appears as null.
  EXPECT_EQ(answer(help_me_do_task_view_to_json(view)),
            R"({"task_id":"task-1","trace_id":"trace-1","kind":"search","status":"cancelled",)"
            R"("source_kind":"clipboard_image","title":"t","progress_label":null,"has_result":false,)"
            R"("result_chars":3,"provider":null,"model":null,"duration_ms":null,"error_code":null,)"
            R"("created_at":1,"updated_at":2,"unread":true,"pinned":false,)"
            R"("diagnostics":{"intent":"search","primary_material":"none","skill_hint":"web",)"
            R"("preferred_result":"text","needs_card":null,"execution_path":"agent"}})");
}

TEST(HelpMeDoRequest, LeavesOutAbsentOptionalKeys) {
  // Unset keys vanish here instead of becoming null. "context" is not optional and is written even
  // when it has nothing in it, as {}.
  HelpMeDoRequest bare{.trace_id = "tr", .task_id = "tk", .instruction = "i"};
  EXPECT_EQ(serialize_help_me_do_request(bare), R"({"trace_id":"tr","task_id":"tk","instruction":"i","context":{}})");

  // An empty route_reasons list is present and gives [], which differs from an unset one that
  // gives no key. The same rule holds inside the nested objects: context shows just its two set
  // keys, and output omits count until it has a value.
  HelpMeDoRequest full{
      .trace_id = "tr",
      .task_id = "tk",
      .instruction = "i",
      .skill_hint = "s",
      .route_confidence = "high",
      .route_reasons = std::vector<std::string>{},
      .context = {.app_name = "a.exe", .text_items = std::vector<CapturedTextItem>{{"1", "clip", "user", "x", "t"}}},
      .output = HelpMeDoOutputHint{.preferred_result = "image"}};
  EXPECT_EQ(serialize_help_me_do_request(full),
            R"({"trace_id":"tr","task_id":"tk","instruction":"i","skill_hint":"s","route_confidence":"high",)"
            R"("route_reasons":[],"context":{"app_name":"a.exe","text_items":[{"id":"1","source":"clip",)"
            R"("role":"user","text":"x","captured_at":"t"}]},"output":{"preferred_result":"image"}})");

  // Once set, count follows preferred_result. The search text includes the closing brace, so
  // nothing may come after it in output.
  full.output->count = 4;
  EXPECT_NE(serialize_help_me_do_request(full).find(R"("output":{"preferred_result":"image","count":4})"),
            std::string::npos);
}

TEST(HelpMeDoResponseFields, MatchKeysExactly) {
  struct Case {
    std::string_view key;
    std::optional<HelpMeDoResponseField> field;
  };
  // A key must match in full and in case: "OK", "text " with its trailing space and the empty key
  // name no field. The reader of replies is tested against this same matcher, so the two must
  // agree on spelling.
  const Case cases[] = {
      {"ok", HelpMeDoResponseField::Ok},
      {"route_override_reason", HelpMeDoResponseField::RouteOverrideReason},
      {"message", HelpMeDoResponseField::Message},
      {"duration_ms", HelpMeDoResponseField::DurationMs},
      {"OK", std::nullopt},
      {"text ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_help_me_do_response_field(c.key), c.field) << c.key;
}

TEST(NamedValues, WriteTheirNames) {
  // Lists are used so that one comparison covers several values; each enum value becomes a quoted
  // snake case name, never a number.
  EXPECT_EQ(base::json::to_json(
                std::vector<PressType>{PressType::Short, PressType::Long, PressType::HelpMeDo, PressType::Translation}),
            R"(["short","long","help_me_do","translation"])");
  EXPECT_EQ(base::json::to_json(
                std::vector<TaskOutcome>{TaskOutcome::Success, TaskOutcome::Failed, TaskOutcome::WaitingInsert}),
            R"(["success","failed","waiting_insert"])");
  EXPECT_EQ(base::json::to_json(std::vector<ContextSource>{ContextSource::None, ContextSource::LocalFile}),
            R"(["none","local_file"])");
  // A single enum value is a complete JSON text by itself, quotes included.
  EXPECT_EQ(base::json::to_json(ResultCardLayout::Compact), R"("compact")");
  EXPECT_EQ(base::json::to_json(DisplaySurface::FeedbackCard), R"("feedback_card")");
}

}  // namespace
}  // namespace voxella::model
