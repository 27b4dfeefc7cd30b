/*
 * Turns the application status and the result center's entries into JSON objects for the pages.
 * Each writer opens an object on the caller's string, adds the members by hand and closes it with
 * end(). A member added to a record stays out of the JSON until a field call is added here too.
 */
#include "model/task_records.h"

#include "base/json/writer.h"

namespace voxella::model {

void write_json(std::string& out, const AppStatus& s) {
  base::json::ObjectWriter w(out);
  w.field("current_state", s.current_state)
      .field("last_task_trace_id", s.last_task_trace_id)
      .field("last_task_result", s.last_task_result)
      .field("last_task_press_type", s.last_task_press_type)
      .field("last_task_duration_ms", s.last_task_duration_ms)
      .field("has_pending_insert", s.has_pending_insert)
      .field("pending_insert_text_chars", s.pending_insert_text_chars)
      .field("last_error", s.last_error)
      .field("version", s.version);
  w.end();
}

void write_json(std::string& out, const RecentTextResult& r) {
  base::json::ObjectWriter w(out);
  w.field("result_id", r.result_id)
      .field("task_id", r.task_id)
      .field("trace_id", r.trace_id)
      .field("title", r.title)
      .field("instruction", r.instruction)
      .field("text", r.text)
      .field("text_preview", r.text_preview)
      .field("provider", r.provider)
      .field("source_label", r.source_label)
      .field("created_at", r.created_at);
  w.end();
}

// Copies has_text and text_chars as they stand, so whoever fills the summary must keep them in
// step with the text: has_text false beside text_chars 5 would go out just so. Neither the full
// text nor the instruction is part of this form.
void write_json(std::string& out, const RecentTextResultSummary& r) {
  base::json::ObjectWriter w(out);
  w.field("result_id", r.result_id)
      .field("task_id", r.task_id)
      .field("trace_id", r.trace_id)
      .field("title", r.title)
      .field("has_text", r.has_text)
      .field("text_chars", r.text_chars)
      .field("text_preview", r.text_preview)
      .field("provider", r.provider)
      .field("source_label", r.source_label)
      .field("created_at", r.created_at);
  w.end();
}

std::string serialize_recent_text_result_summary(const RecentTextResultSummary& summary) {
  return base::json::to_json(summary);
}

}  // namespace voxella::model
