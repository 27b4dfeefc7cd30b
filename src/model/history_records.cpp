/*
 * Turns stored history rows into list items and writes list items and text views as JSON. The
 * conversion moves the strings it keeps out of its own copy of the row and reduces the final text
 * to a flag and a short preview. The serialize functions call to_json, with the write_json
 * overloads here giving the key order.
 */
#include "model/history_records.h"

#include <utility>

#include "base/json/writer.h"
#include "base/utf8.h"

namespace voxella::model {

// The record is taken by value, so a caller that no longer needs its row can move it in and the
// strings are not copied.
HistoryListItem to_history_list_item(HistoryRecord record) {
  HistoryListItem item;
  item.id = record.id;
  item.trace_id = std::move(record.trace_id);
  item.task_id = std::move(record.task_id);
  item.press_type = record.press_type;
  item.domain = record.domain;
  item.scene = record.scene;
  item.style = record.style;
  item.prompt_version = std::move(record.prompt_version);
  item.duration_ms = record.duration_ms;
  item.output_chars = record.output_chars;
  item.status = record.status;
  item.error_code = std::move(record.error_code);
  item.created_at = std::move(record.created_at);
  // A stored but empty text counts as no text, the same as an absent one.
  item.has_text = record.final_text && !record.final_text->empty();
  // The dereference relies on has_text having proved the optional is filled. Without text,
  // text_preview stays empty.
  if (item.has_text) item.text_preview = base::utf8::truncate_with_ellipsis(*record.final_text, kHistoryPreviewChars);
  return item;
}

void write_json(std::string& out, const HistoryListItem& item) {
  base::json::ObjectWriter(out)
      .field("id", item.id)
      .field("trace_id", item.trace_id)
      .field("task_id", item.task_id)
      .field("press_type", item.press_type)
      .field("domain", item.domain)
      .field("scene", item.scene)
      .field("style", item.style)
      .field("prompt_version", item.prompt_version)
      .field("duration_ms", item.duration_ms)
      .field("output_chars", item.output_chars)
      .field("status", item.status)
      .field("error_code", item.error_code)
      .field("created_at", item.created_at)
      .field("has_text", item.has_text)
      .field("text_preview", item.text_preview)
      .end();
}

std::string serialize_history_list_item(const HistoryListItem& item) { return base::json::to_json(item); }

void write_json(std::string& out, const HistoryTextView& view) {
  base::json::ObjectWriter(out)
      .field("id", view.id)
      .field("status", view.status)
      .field("final_text", view.final_text)
      .end();
}

base::Result<std::string> serialize_history_text_view(const HistoryTextView& view) { return base::json::to_json(view); }

}  // namespace voxella::model
