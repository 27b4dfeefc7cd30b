#pragma once
// The history records as storage reads them and as the pages receive them: one stored row, its
// list item (no texts but a short preview, so lists stay small and private texts stay in the
// row), and the answer of get_history_text.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/names.h"
#include "base/result.h"
#include "model/app_route.h"
#include "model/preferences.h"
#include "model/task_records.h"

namespace voxella::model {

// Characters of the final text a list item previews before it is cut with "…".
inline constexpr std::size_t kHistoryPreviewChars = 200;

// One row of history_records as read back; unreadable columns already fell back to defaults.
struct HistoryRecord {
  std::optional<std::int64_t> id;
  std::string trace_id;
  std::string task_id;
  PressType press_type = PressType::Short;
  std::optional<std::string> raw_asr;
  std::optional<std::string> final_text;
  std::optional<Domain> domain;
  std::optional<Scene> scene;
  std::optional<StylePreference> style;
  std::optional<std::string> prompt_version;
  std::string app_name;
  std::string app_executable;
  std::string window_title;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> output_chars;
  TaskOutcome status = TaskOutcome::Success;
  std::optional<std::string> error_code;
  std::optional<std::string> created_at;

  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// A history row as a list item: the payload of history_record_added and the items of
// get_recent_history.
struct HistoryListItem {
  std::optional<std::int64_t> id;
  std::string trace_id;
  std::string task_id;
  PressType press_type = PressType::Short;
  std::optional<Domain> domain;
  std::optional<Scene> scene;
  std::optional<StylePreference> style;
  std::optional<std::string> prompt_version;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> output_chars;
  TaskOutcome status = TaskOutcome::Success;
  std::optional<std::string> error_code;
  std::optional<std::string> created_at;
  bool has_text = false;
  std::optional<std::string> text_preview;

  friend bool operator==(const HistoryListItem&, const HistoryListItem&) = default;
};

// Why get_history_text does or does not give a text.
enum class HistoryTextStatus { Available, NotSaved, ExpiredOrCleared };
inline constexpr base::json::Names<HistoryTextStatus, 3> kHistoryTextStatusNames{
    {"available", "not_saved", "expired_or_cleared"}};
constexpr const auto& json_names(base::json::Tag<HistoryTextStatus>) { return kHistoryTextStatusNames; }

// The answer of get_history_text.
struct HistoryTextView {
  std::int64_t id = 0;
  HistoryTextStatus status = HistoryTextStatus::NotSaved;
  std::optional<std::string> final_text;

  friend bool operator==(const HistoryTextView&, const HistoryTextView&) = default;
};

// The list item of a record; the texts, application and window do not go into it.
HistoryListItem to_history_list_item(HistoryRecord record);

// The fifteen keys of a list item, every one written.
void write_json(std::string& out, const HistoryListItem& item);
std::string serialize_history_list_item(const HistoryListItem& item);

// {"id":…,"status":…,"final_text":…}
void write_json(std::string& out, const HistoryTextView& view);
// The answer body of get_history_text.
base::Result<std::string> serialize_history_text_view(const HistoryTextView& view);

}  // namespace voxella::model
