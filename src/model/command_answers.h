#pragma once
// The command answers that are no other component's record, and `to_json_answer`, which turns
// any answer value (a record, a list, a named value or none) into the JSON body that goes back to
// the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/names.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "model/help_me_do_records.h"
#include "model/task_records.h"

namespace voxella::model {

// The answer body of a command. Writing cannot fail (texts are made valid UTF-8 and non-finite
// reals become null); the Result keeps the command layer's error path in one shape.
template <class T>
base::Result<std::string> to_json_answer(const T& value) {
  return base::json::to_json(value);
}

// Answer of check_macos_permissions; on this platform always the fixed granted status.
struct PermissionStatus {
  bool accessibility = true;
  std::string input_monitoring = "granted";
  std::string microphone = "granted";
  bool input_monitoring_needs_restart = false;
};

// Answer of get_floating_work_area.
struct FloatingWorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool physical = false;
};

// Answer of get_help_me_do_agent_input, read by the agent card.
struct HelpMeDoAgentInput {
  std::string task_id;
  std::string instruction;
  std::string trace_id;
  std::string source_kind;
  std::optional<std::string> intent_hint;
  std::vector<ContextBlock> context_blocks;
  std::optional<std::string> target_focus_app_name;
};

// Answer of save_agent_artifact.
struct ArtifactSaveResult {
  std::string artifact_id;
  bool saved = false;
  bool rendered_pdf = false;
};

// Answer of reveal_agent_artifact and open_agent_artifact.
struct ArtifactActionResult {
  std::string artifact_id;
  bool ok = false;
};

// Answer of get_help_me_do_retry_info.
struct HelpMeDoRetryInfo {
  std::string original_task_id;
  AgentTaskKind kind = AgentTaskKind::Text;
};

// Answer of list_help_me_do_tasks.
struct HelpMeDoTaskList {
  std::vector<HelpMeDoTaskView> tasks;
  AgentTaskCounters counters;
};

// An action the main window should take once it is ready.
enum class MainWindowAction { OpenSettings, CheckUpdate };
inline constexpr base::json::Names<MainWindowAction, 2> kMainWindowActionNames{{"open_settings", "check_update"}};
constexpr const auto& json_names(base::json::Tag<MainWindowAction>) { return kMainWindowActionNames; }

// An event ready for emitting: its name and its JSON payload.
struct EventPayload {
  std::string event;
  std::string payload;
};

void write_json(std::string& out, const PermissionStatus& status);
void write_json(std::string& out, const FloatingWorkArea& area);
void write_json(std::string& out, const HelpMeDoAgentInput& input);
void write_json(std::string& out, const ArtifactSaveResult& result);
void write_json(std::string& out, const ArtifactActionResult& result);
void write_json(std::string& out, const HelpMeDoRetryInfo& info);
void write_json(std::string& out, const HelpMeDoTaskList& list);

// Answer writers of the commands, each `to_json_answer` of its value.
base::Result<std::string> permission_status_to_json(const PermissionStatus& status);
base::Result<std::string> app_status_to_json(const AppStatus& status);
base::Result<std::string> work_area_to_json(const FloatingWorkArea& area);
base::Result<std::string> string_list_to_json(const std::vector<std::string>& texts);
base::Result<std::string> context_files_to_json(const std::vector<ContextFileContent>& files);
base::Result<std::string> recent_text_result_to_json(const RecentTextResult& result);
base::Result<std::string> recent_text_results_to_json(const std::vector<RecentTextResultSummary>& results);
base::Result<std::string> help_me_do_task_list_to_json(const HelpMeDoTaskList& list);
base::Result<std::string> help_me_do_task_view_to_json(const HelpMeDoTaskView& view);
base::Result<std::string> retry_info_to_json(const HelpMeDoRetryInfo& info);
base::Result<std::string> help_me_do_agent_input_to_json(const HelpMeDoAgentInput& input);
base::Result<std::string> artifact_save_result_to_json(const ArtifactSaveResult& result);
base::Result<std::string> artifact_action_result_to_json(const ArtifactActionResult& result);
// "open_settings", "check_update", or null when nothing is pending.
base::Result<std::string> main_window_action_to_json(const std::optional<MainWindowAction>& action);

// The tray_popup_will_show payload {"requestId":n} with the event name.
EventPayload serialize_tray_popup_show_request(std::string_view event, std::uint64_t request_id);

}  // namespace voxella::model
