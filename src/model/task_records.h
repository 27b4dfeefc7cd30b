#pragma once
// The runtime coordinator's records that the command answers and page events write: the task's
// press type and outcome, the application status and the result center's entries.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/names.h"

namespace voxella::model {

// The kind of a task, chosen when its recording starts.
enum class PressType { Short, Long, HelpMeDo, Translation };
inline constexpr base::json::Names<PressType, 4> kPressTypeNames{{"short", "long", "help_me_do", "translation"}};
constexpr const auto& json_names(base::json::Tag<PressType>) { return kPressTypeNames; }

// The result of a finished task.
enum class TaskOutcome { Success, Failed, WaitingInsert };
inline constexpr base::json::Names<TaskOutcome, 3> kTaskOutcomeNames{{"success", "failed", "waiting_insert"}};
constexpr const auto& json_names(base::json::Tag<TaskOutcome>) { return kTaskOutcomeNames; }

// How the result card lays out its text.
enum class ResultCardLayout { Full, Compact };
inline constexpr base::json::Names<ResultCardLayout, 2> kResultCardLayoutNames{{"full", "compact"}};
constexpr const auto& json_names(base::json::Tag<ResultCardLayout>) { return kResultCardLayoutNames; }

// Where a result is shown when it is not inserted.
enum class DisplaySurface { FeedbackCard, ResultCard };
inline constexpr base::json::Names<DisplaySurface, 2> kDisplaySurfaceNames{{"feedback_card", "result_card"}};
constexpr const auto& json_names(base::json::Tag<DisplaySurface>) { return kDisplaySurfaceNames; }

// The answer of get_app_status.
struct AppStatus {
  std::string current_state = "idle";  // "idle", "recording", ... "waiting_insert"
  std::optional<std::string> last_task_trace_id;
  std::optional<std::string> last_task_result;
  std::optional<std::string> last_task_press_type;
  std::optional<std::uint64_t> last_task_duration_ms;
  bool has_pending_insert = false;
  std::optional<std::uint64_t> pending_insert_text_chars;
  std::optional<std::string> last_error;
  std::string version;

  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

// One entry of the result center: a text result that was shown rather than inserted.
struct RecentTextResult {
  std::string result_id;
  std::optional<std::string> task_id;
  std::string trace_id;
  std::string title;
  std::string instruction;
  std::string text;
  std::string text_preview;
  std::optional<std::string> provider;
  std::optional<std::string> source_label;
  std::int64_t created_at = 0;  // Unix milliseconds, UTC

  friend bool operator==(const RecentTextResult&, const RecentTextResult&) = default;
};

// The page's list form of a RecentTextResult, without the full text.
struct RecentTextResultSummary {
  std::string result_id;
  std::optional<std::string> task_id;
  std::string trace_id;
  std::string title;
  bool has_text = false;
  std::uint64_t text_chars = 0;
  std::optional<std::string> text_preview;
  std::optional<std::string> provider;
  std::optional<std::string> source_label;
  std::int64_t created_at = 0;
};

// JSON objects with every key written, absent values as null, in the records' key order.
void write_json(std::string& out, const AppStatus& status);
void write_json(std::string& out, const RecentTextResult& result);
void write_json(std::string& out, const RecentTextResultSummary& summary);

// One summary as its own JSON text (list items and the "result" of recent-result events).
std::string serialize_recent_text_result_summary(const RecentTextResultSummary& summary);

}  // namespace voxella::model
