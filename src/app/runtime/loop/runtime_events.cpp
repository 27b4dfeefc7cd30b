/*
 * Builds the JSON payloads of the runtime's events and hands them to the emitter. The emit_
 * routines pair an event name with its payload writer and go through emit_event, which broadcasts;
 * emit_result_card_event takes a ready payload to one window instead. Both end in log_refusal, so
 * a caller gets no sign that an emit was refused.
 */
#include "app/runtime/loop/runtime_events.h"

#include "base/json/writer.h"
#include "base/log.h"

namespace voxella::app::runtime {
namespace {

// The shared frame of the payload writers: fill receives the writer by reference and adds its
// fields, then end() finishes the object before the string is returned. Fields appear in the order
// fill adds them, so reordering the chained calls changes the payload text.
template <class F>
std::string object(F&& fill) {
  std::string out;
  base::json::ObjectWriter w(out);
  fill(w);
  w.end();
  return out;
}

// Takes the refused result and goes no further with it, which keeps emitting free of error
// handling in the callers. A successful emit writes no line.
void log_refusal(std::string_view event, const base::Result<void>& result) {
  if (!result) base::log_linef("[runtime] emit event failed: event={}, err={}", event, result.error());
}

}  // namespace

std::string task_state_changed_payload(std::string_view state, std::string_view trace_id, std::optional<Domain> domain,
                                       std::optional<PressType> press_type) {
  return object([&](auto& w) {
    w.field("state", state).field("trace_id", trace_id).field("domain", domain).field("press_type", press_type);
  });
}

// Overload for a label that has no PressType value. The argument's type picks the overload, and
// the key is press_type in both, so a listener reads one field either way.
std::string task_state_changed_payload(std::string_view state, std::string_view trace_id, std::optional<Domain> domain,
                                       std::string_view press_type_label) {
  return object([&](auto& w) {
    w.field("state", state).field("trace_id", trace_id).field("domain", domain).field("press_type", press_type_label);
  });
}

std::string waiting_insert_changed_payload(bool has_pending, std::optional<std::uint64_t> text_chars,
                                           DisplaySurface surface) {
  return object([&](auto& w) {
    w.field("has_pending", has_pending).field("text_chars", text_chars).field("display_surface", surface);
  });
}

std::string error_notice_payload(std::string_view code, std::string_view message) {
  return object([&](auto& w) { w.field("code", code).field("message", message); });
}

std::string permission_guidance_payload(std::string_view kind) {
  return object([&](auto& w) { w.field("kind", kind); });
}

std::string result_card_insert_failed_payload(std::uint64_t text_chars) {
  return object([&](auto& w) { w.field("text_chars", text_chars); });
}

std::string preferences_changed_payload(const std::vector<std::string>& keys) {
  return object([&](auto& w) { w.field("keys", keys); });
}

void emit_event(EventEmitter& app, std::string_view event, std::string_view payload_json) {
  log_refusal(event, app.emit(event, payload_json));
}

void emit_result_card_event(EventEmitter& app, std::string_view event, std::string_view payload_json) {
  log_refusal(event, app.emit_to(kResultCardWindow, event, payload_json));
}

void emit_task_state_changed(EventEmitter& app, std::string_view state, std::string_view trace_id,
                             std::optional<Domain> domain, std::optional<PressType> press_type) {
  emit_event(app, kTaskStateChangedEvent, task_state_changed_payload(state, trace_id, domain, press_type));
}

void emit_waiting_insert_changed(EventEmitter& app, bool has_pending, std::optional<std::uint64_t> text_chars,
                                 DisplaySurface surface) {
  emit_event(app, kWaitingInsertChangedEvent, waiting_insert_changed_payload(has_pending, text_chars, surface));
}

void emit_error_notice(EventEmitter& app, std::string_view code, std::string_view message) {
  emit_event(app, kErrorNoticeEvent, error_notice_payload(code, message));
}

void emit_permission_guidance(EventEmitter& app, std::string_view kind) {
  emit_event(app, kPermissionGuidanceEvent, permission_guidance_payload(kind));
}

}  // namespace voxella::app::runtime
