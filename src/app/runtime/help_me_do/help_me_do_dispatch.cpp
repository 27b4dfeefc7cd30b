/*
 * Turns the transcript of a voice recording into a HelpMeDo task and starts the work that will
 * answer it. The dispatch routes the instruction to a plan, captures the selection or clipboard,
 * creates the task, closes the voice task, stores a replace guard and only then starts execution.
 * The plan's path decides which job is spawned: a watchdog for an agent in the renderer, a backend
 * request, or a local reply. The request and the reply get a command sender to report through,
 * while the watchdog fails the task in the shared manager itself.
 */
#include "app/runtime/help_me_do/help_me_do_dispatch.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>
#include <vector>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/assistant/help_me_do_context.h"
#include "core/assistant/sensitive_window.h"
#include "core/refine/rule_engine.h"
#include "desktop/delivery/focus.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

using core::AgentIntent;
using core::ExecutionPath;
using core::MaterialKind;

constexpr std::string_view kIdleState = "idle";

constexpr std::string_view kBaselineMissingLine = "[context] baseline missing or trace mismatch; skip context capture";
constexpr std::string_view kDispatchFocusMismatchLine = "[runtime] HelpMeDo selection capture skipped: focus mismatch";
constexpr std::string_view kSelectionRequiredLine =
    "[runtime] HelpMeDo selected text required but not captured: source_kind={}";
constexpr std::string_view kRoutingLine =
    "[help-me-do-router] raw_asr_len={}, normalized_len={}, intent={}, material={}, output={}, skill_hint={}, "
    "preferred_result={}, execution_path={}, decision_state={}, capability_status={}, confidence={}, needs_card={}, "
    "reasons={}, missing={}, chain={}";
constexpr std::string_view kTakeoverLine =
    "[help-me-do] takeover=true execution_path={} → skip /help-me-do, task stays Running awaiting renderer Agent "
    "report (task={}, trace={}, instruction_len={})";
constexpr std::string_view kPlaceholderLine = "[help-me-do] local placeholder trace={} task={}";
constexpr std::string_view kNotAcknowledgedLine =
    "[help-me-do] takeover NOT acknowledged within {}s — card never engaged, fail ERR_AGENT_TIMEOUT (task={})";
constexpr std::string_view kAcknowledgedLine =
    "[help-me-do] takeover acknowledged, extending deadline to {}s run cap (task={})";
constexpr std::string_view kRunCapLine =
    "[help-me-do] takeover exceeded {}s run cap — fail ERR_AGENT_TIMEOUT (task={})";

std::size_t chars(std::string_view text) { return base::utf8::count_scalars(text); }

// ["a", "b"]: one log line however many entries.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

// The kind follows the intent alone except for Explain, where an image as primary material makes
// it ImageAnalysis. Intents without a case, such as Translate, become Text.
model::AgentTaskKind task_kind_for(const core::IntentPlan& plan) {
  switch (plan.intent) {
    case AgentIntent::Explain:
      return plan.primary_material == MaterialKind::Image ? model::AgentTaskKind::ImageAnalysis
                                                          : model::AgentTaskKind::Text;
    case AgentIntent::GenerateImage:
      return model::AgentTaskKind::ImageGeneration;
    case AgentIntent::EditImage:
      return model::AgentTaskKind::ImageEdit;
    case AgentIntent::ReviewCode:
      return model::AgentTaskKind::CodeReview;
    case AgentIntent::Search:
      return model::AgentTaskKind::Search;
    default:
      return model::AgentTaskKind::Text;
  }
}

std::optional<std::string> intent_hint_for(AgentIntent intent) {
  switch (intent) {
    case AgentIntent::Translate:
      return "translate";
    case AgentIntent::Summarize:
    case AgentIntent::Explain:
      return "qa";
    case AgentIntent::GenerateText:
      return "draft";
    case AgentIntent::Search:
      return "research";
    default:
      return std::nullopt;
  }
}

model::IntentDiagnostics diagnostics_for(std::string_view transcript, std::string_view instruction,
                                         const core::IntentPlan& plan, const core::SkillRoute& skill) {
  model::IntentDiagnostics d;
  d.raw_transcript = std::string(transcript);
  d.instruction = std::string(instruction);
  d.intent = std::string(core::name(plan.intent));
  d.confidence = std::string(core::name(plan.confidence));
  d.primary_material = std::string(core::name(plan.primary_material));
  d.required_materials = core::material_kind_names(plan.required_materials);
  d.available_materials = core::material_kind_names(plan.available_materials);
  d.missing_materials = core::material_kind_names(plan.missing_materials);
  d.capability_status = std::string(core::name(plan.capability_status));
  d.decision_state = std::string(core::name(plan.decision_state));
  d.skill_hint = skill.skill_hint;
  d.preferred_result = skill.preferred_result;
  d.router_version = plan.router_version;
  d.route_chain = plan.route_chain;
  // The completion handler reads this path back from the task when it records the outcome.
  d.execution_path = std::string(core::name(plan.execution_path));
  d.needs_clarification = plan.needs_clarification;
  // A selected-text operation forces the card flag even when the plan does not ask for it, in line
  // with the completion handler, which sends selected-text tasks to the card.
  d.needs_card = plan.needs_card || is_selected_text_operation(plan);
  return d;
}

model::ContextBlock block_for(const model::CapturedTextItem& item) {
  // Cuts on a scalar boundary, so no UTF-8 sequence is split. kept is a prefix of the text, so
  // comparing byte sizes at the end tells whether anything was cut: 10 bytes kept of 12 gives
  // true, 12 of 12 gives false.
  const std::string_view kept = base::utf8::take_scalars(item.text, kContextBlockChars);
  return model::ContextBlock{item.id,
                             item.role,
                             item.source,
                             std::string(kept),
                             item.captured_at,
                             chars(kept),
                             kept.size() < item.text.size()};
}

// What the capture brought: at most one item, and the selection's own text for the replace guard.
struct CapturedContext {
  model::ContextSource source = model::ContextSource::None;
  std::optional<model::CapturedTextItem> item;
  std::optional<std::string> selection;
};

// Reads at most one source and returns an empty result whenever a step fails, leaving the caller
// to decide whether that matters. The choice is made from the clipboard's sequence number at the
// baseline, the present one and the instruction.
CapturedContext capture_context(RuntimeState& state, std::string_view trace_id, const FocusSnapshot& target,
                                std::string_view instruction) {
  CapturedContext out;
  const std::optional<core::ContextBaseline> baseline = take_context_baseline(state);
  // A baseline of another recording says nothing about what changed during this one, so a
  // differing trace id counts like no baseline.
  if (!baseline || baseline->trace_id != trace_id) {
    base::log_line(kBaselineMissingLine);
    return out;
  }
  DesktopContext& desktop = *state.desktop_context;
  switch (
      core::choose_help_me_do_context_source(baseline->clipboard_sequence, desktop.clipboard_sequence(), instruction)) {
    case core::HelpMeDoContextChoice::Selection: {
      // The copy is made for target, so it is tried only while that window is in front; otherwise
      // the text could come from a different application.
      if (!desktop::injection_target_matches(target, desktop.capture_focus_snapshot())) {
        base::log_line(kDispatchFocusMismatchLine);
        return out;
      }
      std::optional<std::string> selection = desktop.capture_selection_via_copy(target);
      if (!selection) return out;
      out.source = model::ContextSource::SelectedText;
      out.item = core::selection_text_item(*selection);
      out.selection = std::move(selection);
      return out;
    }
    case core::HelpMeDoContextChoice::Clipboard: {
      std::optional<core::ClipboardContext> clipboard = desktop.capture_clipboard_context();
      if (!clipboard) return out;
      out.source = model::ContextSource::ClipboardText;
      out.item = core::clipboard_text_item(clipboard->text, clipboard->captured_at_ms);
      return out;
    }
    case core::HelpMeDoContextChoice::None:
      break;
  }
  return out;
}

// The voice task ends failed and no HelpMeDo task is made.
void fail_for_missing_selection(RuntimeState& state) {
  // With an active voice task, its record carries the failure through fail_task. Without one there
  // is no record, so the notice, the status and the error log are produced here directly.
  if (std::optional<TaskRecord> record = state.coordinator.fail_active_task(kNoMaterialCode)) {
    fail_task(state, kNoMaterialCode, kNoMaterialMessage, std::move(*record));
  } else {
    emit_error_notice(*state.app, kNoMaterialCode, kNoMaterialMessage);
    set_status_failed(state.app_status, kNoMaterialCode, kNoMaterialMessage);
    start_error_log(state, kNoMaterialCode, kNoMaterialMessage, std::nullopt);
  }
  abort_task_timers(state);
}

void close_voice_task(RuntimeState& state) {
  if (ActiveTask* task = state.coordinator.task()) {
    task->organize_end_at = now_rfc3339_millis();
    task->stamp_duration();
    // The snapshot must precede remove_task, which ends the task it is taken from; the task
    // pointer is not to be used after that.
    std::optional<TaskRecord> record = state.coordinator.snapshot_task(kDispatchedOutcome, TaskOutcome::Success);
    state.coordinator.remove_task();
    if (record) finalize_task(state, std::move(*record));
  }
  emit_task_state_changed(*state.app, kIdleState, "", std::nullopt, std::nullopt);
  set_status_idle(state.app_status);
  abort_task_timers(state);
}

}  // namespace

// Both conditions are needed: Translate on selected text qualifies, Search on it does not, and
// neither does Translate on other material. The result decides whether a guard is stored and
// whether the card flag is forced.
bool is_selected_text_operation(const core::IntentPlan& plan) {
  if (plan.primary_material != MaterialKind::SelectedText) return false;
  switch (plan.intent) {
    case AgentIntent::Translate:
    case AgentIntent::Summarize:
    case AgentIntent::Explain:
    case AgentIntent::GenerateText:
      return true;
    default:
      return false;
  }
}

// The first reply present wins: the clarification if the plan asks for one, then the placeholder,
// then the fixed text. A plan that carries no reply therefore still gets an answer.
std::string local_help_me_do_reply(const core::IntentPlan& plan) {
  if (plan.needs_clarification && plan.clarification_reply) return *plan.clarification_reply;
  if (plan.placeholder_reply) return *plan.placeholder_reply;
  return std::string(kMissingMaterialReply);
}

void dispatch_help_me_do(RuntimeState& state, std::string_view transcript) {
  ActiveTask* task = state.coordinator.task();
  if (task) task->asr_end_at = task->organize_start_at = now_rfc3339_millis();
  const bool has_target = task && !task->target.app_name.empty();
  // Copied, as is the trace id below, because close_voice_task removes the active task while both
  // values are still needed for the guard and the job.
  const FocusSnapshot target = has_target ? task->target : desktop::unknown_app_context();
  const std::string trace_id = task ? task->trace_id : std::string();

  std::string base_text = core::apply_rule_engine(transcript);
  // If the rules leave nothing, the raw transcript stands in as the base text of the job.
  if (base_text.empty()) base_text = std::string(transcript);
  const std::string instruction(base::utf8::trim(transcript));
  const core::IntentPlan plan = core::route_help_me_do_intent(instruction);
  const core::SkillRoute skill = core::skill_hint_for_plan(plan);

  CapturedContext context = capture_context(state, trace_id, target, instruction);
  // Checked before a HelpMeDo task exists, so a missing selection leaves nothing to undo in the
  // task list; only the voice task is failed. Clipboard text does not satisfy a plan that works on
  // the selection.
  if (plan.primary_material == MaterialKind::SelectedText && context.source != model::ContextSource::SelectedText) {
    base::log_linef(kSelectionRequiredLine, model::kContextSourceNames.name(context.source));
    fail_for_missing_selection(state);
    return;
  }

  base::log_linef(kRoutingLine, chars(transcript), chars(instruction), core::name(plan.intent),
                  core::name(plan.primary_material), core::name(plan.output_kind), skill.skill_hint,
                  skill.preferred_result, core::name(plan.execution_path), core::name(plan.decision_state),
                  core::name(plan.capability_status), core::name(plan.confidence), plan.needs_card,
                  list_text(plan.reasons), list_text(core::material_kind_names(plan.missing_materials)),
                  list_text(plan.route_chain));

  core::HelpMeDoTaskManager& tasks = *state.help_me_do_tasks;
  core::CreatedHelpMeDoTask created =
      tasks.create_help_me_do_task(trace_id, task_kind_for(plan), instruction, context.source, target,
                                   diagnostics_for(transcript, instruction, plan, skill));
  std::vector<model::ContextBlock> blocks;
  // block_for copies from the item, which must happen before it is moved into the job below. The
  // task thus keeps a block of limited length while the job gets the full text.
  if (context.item) blocks.push_back(block_for(*context.item));
  std::optional<core::HelpMeDoTask> attached =
      tasks.attach_help_me_do_context(created.task.task_id, std::move(blocks), intent_hint_for(plan.intent));
  core::emit_help_me_do_task_upsert(tasks, attached ? *attached : created.task);
  for (const std::string& removed : created.pruned_task_ids) core::emit_help_me_do_task_removed(tasks, removed);

  close_voice_task(state);

  const std::string& task_id = created.task.task_id;
  const bool selected_text_operation = is_selected_text_operation(plan);
  if (selected_text_operation && context.selection) {
    // Stored before execution starts, because the completion and failure handlers look the guard
    // up by task id.
    state.replace_guards.insert_or_assign(task_id, new_replace_guard(task_id, trace_id, target, *context.selection));
  }

  std::vector<model::CapturedTextItem> items;
  if (context.item) items.push_back(std::move(*context.item));
  core::HelpMeDoJob job{
      .trace_id = trace_id,
      .task_id = task_id,
      .instruction = instruction,
      .api_base_url = api_base_url(state),
      .skill_route = skill,
      .app_name = has_target ? std::optional<std::string>(target.app_name) : std::nullopt,
      .window_title = has_target ? core::backend_window_title(target) : std::nullopt,
      .captured_items = std::move(items),
      .base_text = std::move(base_text),
      .selected_text_operation = selected_text_operation,
  };
  start_help_me_do_execution(state, plan, std::move(job));
}

void start_help_me_do_execution(RuntimeState& state, const core::IntentPlan& plan, core::HelpMeDoJob job,
                                core::HelpMeDoBackend backend) {
  switch (plan.execution_path) {
    // No request is sent from here: the job serves only for the log line and the task id, and the
    // watchdog gets shared ownership of the task list so it can outlast this call.
    case ExecutionPath::TextGenerate:
    case ExecutionPath::Search:
      base::log_linef(kTakeoverLine, core::name(plan.execution_path), job.task_id, job.trace_id,
                      chars(job.instruction));
      (void)state.spawn_task(watch_agent_takeover(job.task_id, state.help_me_do_tasks));
      return;
    case ExecutionPath::ProxyUnsupportedFallback:
      (void)state.spawn_task(core::request_help_me_do(std::move(job), backend, state.command_sender));
      return;
    // The reply is computed before the coroutine is spawned, so plan need not outlive this call.
    case ExecutionPath::LocalPlaceholder:
    case ExecutionPath::Clarify:
    case ExecutionPath::NeedsMaterial:
      (void)state.spawn_task(run_local_placeholder(std::move(job.trace_id), std::move(job.task_id),
                                                   local_help_me_do_reply(plan), state.command_sender));
      return;
    case ExecutionPath::Unsupported:
      break;  // no rule plans it; the task stays running until the user clears it
  }
}

// Takes the id and the shared pointer by value, so both live in the coroutine frame across the
// sleeps. There are two gates: the takeover must be acknowledged by the first deadline, and the
// task must have left Running by the second. The task is read anew after each sleep.
boost::asio::awaitable<void> watch_agent_takeover(std::string task_id, std::shared_ptr<core::HelpMeDoTaskManager> tasks,
                                                  base::Clock::time_point handed_off) {
  // A task that was cleared counts as not running, which ends the watch without an event.
  auto still_running = [&] {
    const std::optional<core::HelpMeDoTask> task = tasks->get_help_me_do_task(task_id);
    return task && task->status == model::AgentTaskStatus::Running;
  };
  // Both deadlines count from the hand-off, however late this job is scheduled.
  co_await base::sleep_until(handed_off + kTakeoverAckWindow);
  if (!still_running()) co_return;
  if (!tasks->is_takeover_acknowledged(task_id)) {
    base::log_linef(kNotAcknowledgedLine, kTakeoverAckWindow.count(), task_id);
    fail_agent_takeover(*tasks, task_id, kAgentNotEngagedMessage);
    co_return;
  }
  base::log_linef(kAcknowledgedLine, kTakeoverRunCap.count(), task_id);
  // The first wait is part of the cap and is not added to it, because this deadline also starts at
  // handed_off.
  co_await base::sleep_until(handed_off + kTakeoverRunCap);
  if (!still_running()) co_return;
  base::log_linef(kRunCapLine, kTakeoverRunCap.count(), task_id);
  fail_agent_takeover(*tasks, task_id, kAgentRunTimeoutMessage);
}

void fail_agent_takeover(core::HelpMeDoTaskManager& tasks, std::string_view task_id, std::string_view message) {
  // The card may report or the user cancel between the watchdog's look and this call.
  std::optional<core::HelpMeDoTask> failed =
      tasks.fail_help_me_do_task_if_running(task_id, std::string(kAgentTimeoutCode), std::string(message));
  // An empty result means the task was no longer there to fail, so its state stands and no event
  // is sent.
  if (failed) core::emit_help_me_do_task_upsert(tasks, *failed);
}

boost::asio::awaitable<void> run_local_placeholder(std::string trace_id, std::string task_id, std::string reply,
                                                   RuntimeSender sender) {
  base::log_linef(kPlaceholderLine, trace_id, task_id);
  // The closing true is the card flag, so the completion handler shows the card however short the
  // reply is; the duration is 0 because no request was made.
  worker::HelpMeDoCompleted answer{std::move(task_id),
                                   std::move(reply),
                                   std::string(core::kLocalPlaceholderProvider),
                                   std::string(kLocalPlaceholderModel),
                                   0,
                                   true};
  // A closed channel means the runtime is gone; the answer has nowhere to go.
  (void)co_await sender.send(RuntimeCommand(std::move(answer)));
}

}  // namespace voxella::app::runtime
