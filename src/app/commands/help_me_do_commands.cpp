/*
 * Answers the HelpMeDo task commands from the task manager held in the services. Each body first
 * gets the manager through manager_of and returns its error when there is none, then makes its
 * manager or core calls and turns the result into JSON. Cancelling, marking as read and clearing
 * one task also send an event from here, after the manager has made the change.
 */
#include "app/commands/help_me_do_commands.h"

#include <fmt/format.h>

#include "core/assistant/help_me_do_task_manager.h"
#include "model/command_answers.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kTaskNotFound = "task not found: {}";
constexpr std::string_view kCannotRetryRunning = "cannot retry a running task";
constexpr std::string_view kNoTaskManager = "HelpMeDo task manager unavailable";

// The pointer is borrowed: the services own the manager, so a command uses it within its own call
// and does not keep it.
base::Result<core::HelpMeDoTaskManager*> manager_of(Call& call) {
  if (!call.services->help_me_do) return base::Err(std::string(kNoTaskManager));
  return call.services->help_me_do.get();
}

std::string source_kind_name(model::ContextSource source) {
  // The enum's value is the index into the names table, so a new source needs its name at the same
  // position there.
  return std::string(model::kContextSourceNames.names[static_cast<std::size_t>(source)]);
}

model::HelpMeDoAgentInput agent_input(const core::HelpMeDoTask& task) {
  model::HelpMeDoAgentInput input;
  input.task_id = task.task_id;
  input.instruction = task.instruction;
  input.trace_id = task.trace_id;
  input.source_kind = source_kind_name(task.source_kind);
  input.intent_hint = task.intent_hint;
  input.context_blocks = task.context_blocks;
  // Without a target focus the app name keeps its default, and the input is still answered.
  if (task.target_focus) input.target_focus_app_name = task.target_focus->app_name;
  return input;
}

}  // namespace

Answer list_help_me_do_tasks(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  model::HelpMeDoTaskList list;
  for (const auto& task : (*manager)->snapshot_help_me_do_tasks()) {
    list.tasks.push_back(core::build_help_me_do_task_view(task));
  }
  // This is a second manager call, so a task added between the two can be counted here and still
  // be absent from the list.
  list.counters = (*manager)->help_me_do_task_counters();  // read after the snapshot
  return model::help_me_do_task_list_to_json(list);
}

Answer get_help_me_do_agent_input(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  const std::string& task_id = call.text("taskId");
  auto task = (*manager)->get_help_me_do_task(task_id);
  // An unknown id ends here, so a takeover is recorded only for a task that was found.
  if (!task) return base::Errf(kTaskNotFound, task_id);
  // Recorded whatever the task's status: the watchdog reads it only for running tasks.
  (*manager)->acknowledge_takeover(task_id);
  return model::help_me_do_agent_input_to_json(agent_input(*task));
}

Answer report_help_me_do_agent_result(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  core::AgentResultReport report;
  report.task_id = call.text("taskId");
  report.status = call.text("status");
  // Optional arguments stay optional on the way to the core call, so a missing duration remains
  // distinct from one of 0 ms. Nothing is judged in this body: the core call decides, and its
  // error becomes the answer.
  report.text = call.optional_text("text");
  report.error_code = call.optional_text("errorCode");
  report.error_message_safe = call.optional_text("errorMessageSafe");
  report.duration_ms = call.optional_unsigned("durationMs");
  report.provider = call.optional_text("provider");
  report.model = call.optional_text("model");
  auto view = core::report_help_me_do_agent_result_inner(**manager, report);
  if (!view) return std::move(view).take_error();
  return model::help_me_do_task_view_to_json(*view);
}

Answer cancel_help_me_do_task(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  auto task = (*manager)->abort_help_me_do_task(call.text("taskId"));
  if (!task) return std::move(task).take_error();
  // The event and the answer are both built from the task that the abort returned, so the windows
  // and the caller see the same state. A failed abort has already returned and announces nothing.
  core::emit_help_me_do_task_upsert(**manager, *task);
  return model::help_me_do_task_view_to_json(core::build_help_me_do_task_view(*task));
}

Answer mark_help_me_do_task_read(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  const std::string& task_id = call.text("taskId");
  auto task = (*manager)->mark_help_me_do_task_seen(task_id);
  if (!task) return base::Errf(kTaskNotFound, task_id);
  // Announced even when it was already read, so every window converges on the same flag.
  core::emit_help_me_do_task_upsert(**manager, *task);
  return std::string(kNullAnswer);
}

Answer clear_help_me_do_task(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  const std::string& task_id = call.text("taskId");
  // When nothing was removed the answer is false, not an error, and no removal event goes out: the
  // windows hear only of a task that really left the list.
  if (!(*manager)->remove_help_me_do_task(task_id)) return json_bool(false);
  core::emit_help_me_do_task_removed(**manager, task_id);
  return json_bool(true);
}

Answer clear_completed_help_me_do_tasks(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  // The core call gets the whole manager, and the number it returns is the answer as it stands;
  // this body sends no event itself.
  return json_unsigned(core::clear_completed_help_me_do_tasks_inner(**manager));
}

Answer get_help_me_do_retry_info(Call& call) {
  auto manager = manager_of(call);
  if (!manager) return std::move(manager).take_error();
  const std::string& task_id = call.text("taskId");
  auto task = (*manager)->get_help_me_do_task(task_id);
  if (!task) return base::Errf(kTaskNotFound, task_id);
  // Only Running is refused; a task in another status gets its id and kind back. The task is not
  // changed, and no retry is started here.
  if (task->status == model::AgentTaskStatus::Running) return base::Err(std::string(kCannotRetryRunning));
  return model::retry_info_to_json(model::HelpMeDoRetryInfo{task->task_id, task->kind});
}

}  // namespace voxella::app::commands
