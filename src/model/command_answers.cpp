/*
 * Writes command answers as JSON bodies and builds one event payload. The `write_json` overloads
 * set the keys of the records declared alongside them, and the `_to_json` functions pass their
 * value through `to_json_answer`. Nested tasks, counters and context blocks use the writers of
 * their own records. No writer here changes or cross-checks the values it is given.
 */
#include "model/command_answers.h"

namespace voxella::model {

void write_json(std::string& out, const PermissionStatus& s) {
  base::json::ObjectWriter w(out);
  w.field("accessibility", s.accessibility)
      .field("input_monitoring", s.input_monitoring)
      .field("microphone", s.microphone)
      .field("input_monitoring_needs_restart", s.input_monitoring_needs_restart);
  w.end();
}

void write_json(std::string& out, const FloatingWorkArea& a) {
  base::json::ObjectWriter w(out);
  // All six values are copied as they stand; `scale` is not applied to the position or size here,
  // so the caller must supply numbers that already agree with `physical`.
  w.field("x", a.x)
      .field("y", a.y)
      .field("width", a.width)
      .field("height", a.height)
      .field("scale", a.scale)
      .field("physical", a.physical);
  w.end();
}

void write_json(std::string& out, const HelpMeDoAgentInput& in) {
  base::json::ObjectWriter w(out);
  // The two optional members go through plain `field`, so the card finds their keys with null when
  // there is no value. The shared key constants keep the spelling the same as in other records.
  w.field("task_id", in.task_id)
      .field("instruction", in.instruction)
      .field("trace_id", in.trace_id)
      .field(kKeySourceKind, in.source_kind)
      .field("intent_hint", in.intent_hint)
      .field(kKeyContextBlocks, in.context_blocks)
      .field("target_focus_app_name", in.target_focus_app_name);
  w.end();
}

void write_json(std::string& out, const ArtifactSaveResult& r) {
  base::json::ObjectWriter w(out);
  // The two flags are independent: a result may say `saved` true and `rendered_pdf` false.
  w.field("artifact_id", r.artifact_id).field("saved", r.saved).field("rendered_pdf", r.rendered_pdf);
  w.end();
}

void write_json(std::string& out, const ArtifactActionResult& r) {
  base::json::ObjectWriter w(out);
  w.field("artifact_id", r.artifact_id).field("ok", r.ok);
  w.end();
}

void write_json(std::string& out, const HelpMeDoRetryInfo& info) {
  base::json::ObjectWriter w(out);
  // `kind` is written by its name from the enum's table, so AgentTaskKind::ImageEdit becomes
  // "image_edit".
  w.field("original_task_id", info.original_task_id).field("kind", info.kind);
  w.end();
}

void write_json(std::string& out, const HelpMeDoTaskList& list) {
  base::json::ObjectWriter w(out);
  // The counters are not derived from `tasks`; whoever fills the list must keep the two in step.
  w.field("tasks", list.tasks).field("counters", list.counters);
  w.end();
}

base::Result<std::string> permission_status_to_json(const PermissionStatus& status) {
  return to_json_answer(status);
}
base::Result<std::string> app_status_to_json(const AppStatus& status) { return to_json_answer(status); }
base::Result<std::string> work_area_to_json(const FloatingWorkArea& area) { return to_json_answer(area); }
base::Result<std::string> string_list_to_json(const std::vector<std::string>& texts) {
  return to_json_answer(texts);
}
base::Result<std::string> context_files_to_json(const std::vector<ContextFileContent>& files) {
  return to_json_answer(files);
}
base::Result<std::string> recent_text_result_to_json(const RecentTextResult& result) {
  return to_json_answer(result);
}
base::Result<std::string> recent_text_results_to_json(const std::vector<RecentTextResultSummary>& results) {
  return to_json_answer(results);
}
base::Result<std::string> help_me_do_task_list_to_json(const HelpMeDoTaskList& list) {
  return to_json_answer(list);
}
base::Result<std::string> help_me_do_task_view_to_json(const HelpMeDoTaskView& view) {
  return to_json_answer(view);
}
base::Result<std::string> retry_info_to_json(const HelpMeDoRetryInfo& info) { return to_json_answer(info); }
base::Result<std::string> help_me_do_agent_input_to_json(const HelpMeDoAgentInput& input) {
  return to_json_answer(input);
}
base::Result<std::string> artifact_save_result_to_json(const ArtifactSaveResult& result) {
  return to_json_answer(result);
}
base::Result<std::string> artifact_action_result_to_json(const ArtifactActionResult& result) {
  return to_json_answer(result);
}
// The body is a bare value, not an object: CheckUpdate gives the JSON string "check_update".
base::Result<std::string> main_window_action_to_json(const std::optional<MainWindowAction>& action) {
  return to_json_answer(action);
}

EventPayload serialize_tray_popup_show_request(std::string_view event, std::uint64_t request_id) {
  std::string payload;
  base::json::ObjectWriter w(payload);
  // The one camel-case key: the tray popup page reads it under this name.
  w.field("requestId", request_id);
  // The object must be closed before `payload` is moved out, or the text would lack its closing
  // brace. Request id 7 gives {"requestId":7}.
  w.end();
  return EventPayload{std::string(event), std::move(payload)};
}

}  // namespace voxella::model
