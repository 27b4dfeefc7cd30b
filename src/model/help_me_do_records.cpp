/*
 * Writes the HelpMeDo request and the task records shown to pages as JSON, and maps answer keys to
 * field identifiers. Larger records hand their nested parts to the overloads for those types, so a
 * change to one writer shows up wherever its record is embedded. Request records leave out absent
 * optional values, whereas page records write them as null.
 */
#include "model/help_me_do_records.h"

#include <array>
#include <utility>

#include "base/json/writer.h"

namespace voxella::model {

namespace {

// The size must equal the number of rows. A larger size would add entries with an empty key and
// the value Ok, and an empty key would then match.
constexpr std::array<std::pair<std::string_view, HelpMeDoResponseField>, 9> kResponseFields{{
    {"ok", HelpMeDoResponseField::Ok},
    {"text", HelpMeDoResponseField::Text},
    {"provider", HelpMeDoResponseField::Provider},
    {"model", HelpMeDoResponseField::Model},
    {"duration_ms", HelpMeDoResponseField::DurationMs},
    {"needs_card", HelpMeDoResponseField::NeedsCard},
    {"route_override_reason", HelpMeDoResponseField::RouteOverrideReason},
    {"error_code", HelpMeDoResponseField::ErrorCode},
    {"message", HelpMeDoResponseField::Message},
}};

}  // namespace

// Searches the table from the front and takes the first equal key. "text" gives Text, but "Text"
// gives none because case counts.
std::optional<HelpMeDoResponseField> match_help_me_do_response_field(std::string_view key) {
  for (const auto& [name, field] : kResponseFields) {
    if (name == key) return field;
  }
  return std::nullopt;
}

void write_json(std::string& out, const CapturedTextItem& item) {
  base::json::ObjectWriter w(out);
  w.field("id", item.id)
      .field("source", item.source)
      .field("role", item.role)
      .field("text", item.text)
      .field("captured_at", item.captured_at);
  w.end();
}

void write_json(std::string& out, const HelpMeDoContext& context) {
  base::json::ObjectWriter w(out);
  // With all three members absent the result is {}, which the request still carries under
  // "context".
  w.field_if_present("app_name", context.app_name)
      .field_if_present("window_title", context.window_title)
      .field_if_present("text_items", context.text_items);
  w.end();
}

void write_json(std::string& out, const HelpMeDoOutputHint& output) {
  base::json::ObjectWriter w(out);
  w.field("preferred_result", output.preferred_result).field_if_present("count", output.count);
  w.end();
}

void write_json(std::string& out, const HelpMeDoRequest& request) {
  base::json::ObjectWriter w(out);
  // A request without any optional member has just four keys: "trace_id", "task_id", "instruction"
  // and "context".
  w.field("trace_id", request.trace_id)
      .field("task_id", request.task_id)
      .field("instruction", request.instruction)
      .field_if_present("skill_hint", request.skill_hint)
      .field_if_present("route_confidence", request.route_confidence)
      .field_if_present(kKeyRouteReasons, request.route_reasons)
      .field(kKeyContext, request.context)
      .field_if_present(kKeyOutput, request.output);
  w.end();
}

void write_json(std::string& out, const IntentDiagnostics& d) {
  base::json::ObjectWriter w(out);
  // A member added to the struct stays hidden from pages until it is written here. `needs_card`
  // has three states: true, false, or null when unset.
  w.field("intent", d.intent)
      .field("primary_material", d.primary_material)
      .field("skill_hint", d.skill_hint)
      .field("preferred_result", d.preferred_result)
      .field(kKeyNeedsCard, d.needs_card)
      .field("execution_path", d.execution_path);
  w.end();
}

void write_json(std::string& out, const HelpMeDoTaskView& v) {
  base::json::ObjectWriter w(out);
  // Kind, status and source are written as their table names, such as "queued". `has_result` and
  // `result_chars` are copied separately, so the code that fills the view must keep them
  // consistent.
  w.field("task_id", v.task_id)
      .field("trace_id", v.trace_id)
      .field("kind", v.kind)
      .field("status", v.status)
      .field(kKeySourceKind, v.source_kind)
      .field("title", v.title)
      .field("progress_label", v.progress_label)
      .field("has_result", v.has_result)
      .field("result_chars", v.result_chars)
      .field("provider", v.provider)
      .field("model", v.model)
      .field("duration_ms", v.duration_ms)
      .field("error_code", v.error_code)
      .field("created_at", v.created_at)
      .field("updated_at", v.updated_at)
      .field("unread", v.unread)
      .field("pinned", v.pinned)
      .field(kKeyDiagnostics, v.diagnostics);
  w.end();
}

void write_json(std::string& out, const AgentTaskCounters& c) {
  base::json::ObjectWriter w(out);
  w.field("total", c.total).field("running", c.running).field("unread", c.unread);
  w.end();
}

void write_json(std::string& out, const ContextBlock& b) {
  base::json::ObjectWriter w(out);
  // `chars` and `truncated` are taken from the block, not worked out from `text`.
  w.field("id", b.id)
      .field("role", b.role)
      .field("source", b.source)
      .field("text", b.text)
      .field("captured_at", b.captured_at)
      .field("chars", b.chars)
      .field("truncated", b.truncated);
  w.end();
}

void write_json(std::string& out, const ContextFileContent& f) {
  base::json::ObjectWriter w(out);
  // The content must already be base64 text; no encoding happens here.
  w.field("filename", f.filename).field("content_base64", f.content_base64);
  w.end();
}

// Produces the complete body in one call, reaching the context and output writers through the
// request's own.
std::string serialize_help_me_do_request(const HelpMeDoRequest& request) { return base::json::to_json(request); }

}  // namespace voxella::model
