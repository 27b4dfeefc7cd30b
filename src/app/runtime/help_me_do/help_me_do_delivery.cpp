/*
 * Records a failed HelpMeDo request in the task list and gets its fallback text to the user by
 * paste or card. The handler settles the task first, stops if it is gone or cancelled, and then
 * copies what delivery needs into a FailedTask that the card helpers share. The card exits go
 * through show_card, which also empties the task's entry in replace_guards. The paste is awaited,
 * so the task is read again from the manager before its last upsert.
 */
#include "app/runtime/help_me_do/help_me_do_delivery.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>

#include "app/runtime/delivery/result_card.h"
#include "app/runtime/delivery/undo_send.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "desktop/delivery/focus.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kFailedLine = "[runtime] HelpMeDoFailed: task={}, code={}, message_len={}";
constexpr std::string_view kDeliveryNotFoundLine = "[runtime] HelpMeDo failed task not found; drop result task_id={}";
constexpr std::string_view kDeliveryCancelledLine = "[runtime] HelpMeDo failed but task was cancelled; drop result";
constexpr std::string_view kSelectedLine =
    "[runtime] HelpMeDoFailed: selected-text fallback skips recent full-text storage, text_len={}";
constexpr std::string_view kMismatchLine = "[runtime] HelpMeDo failed fallback focus mismatch; show result card";
constexpr std::string_view kMatchedLine = "[runtime] HelpMeDo failed fallback focus matched; try direct injection";
constexpr std::string_view kPasteFailedLine =
    "[runtime] HelpMeDo failed fallback direct injection failed; show result card";

// What the delivery reads of the task after the failure was recorded.
struct FailedTask {
  // Own copies, so the delivery does not depend on the task list while the paste is awaited.
  std::string task_id;
  std::string trace_id;
  std::string instruction;
  FocusSnapshot target;
  // Empty when the context source has no label.
  std::optional<std::string> label;
  bool selected = false;
};

void show_fallback_card(RuntimeState& state, const FailedTask& task, const std::string& text,
                        std::optional<ReplaceGuard> guard) {
  show_text_result_card(state, TextResultCard{text, std::string(core::kFallbackProvider), task.trace_id, task.target,
                                              task.task_id, task.label, std::move(guard), false, PressType::HelpMeDo});
}

// The card, with the replace option only for a task started on selected text. Any other task's
// guard is dropped first, so the card cannot pick it up.
void show_card(RuntimeState& state, const FailedTask& task, const std::string& text, bool with_guard) {
  std::optional<ReplaceGuard> guard;
  // The entry is erased in both cases; moving the guard out first keeps it alive for the card.
  if (auto it = state.replace_guards.find(task.task_id); it != state.replace_guards.end()) {
    if (with_guard) guard = std::move(it->second);
    state.replace_guards.erase(it);
  }
  show_fallback_card(state, task, text, std::move(guard));
}

std::optional<std::string> delivery_source_label(core::ContextSource source) {
  const std::optional<std::string_view> label = core::context_source_label(source);
  if (!label) return std::nullopt;
  return std::string(*label);
}

}  // namespace

void emit_help_me_do_task_upsert(RuntimeState& state, const core::HelpMeDoTask& task) {
  core::emit_help_me_do_task_upsert(*state.help_me_do_tasks, task);
}

boost::asio::awaitable<void> handle_help_me_do_failed(RuntimeState& state, worker::HelpMeDoFailed failed) {
  base::log_linef(kFailedLine, failed.task_id, base::log_safe(failed.code), base::utf8::count_scalars(failed.message));
  core::HelpMeDoTaskManager& tasks = *state.help_me_do_tasks;
  const std::uint64_t text_chars = base::utf8::count_scalars(failed.fallback_text);

  // An empty result here selects the fallback variant below; a task that is not found comes back
  // empty from it and ends the handler.
  const std::optional<core::HelpMeDoTask> found = tasks.get_help_me_do_task(failed.task_id);
  // A selected-text task's list keeps only the count: the text may quote the selection.
  const std::optional<core::HelpMeDoTask> task =
      found && core::is_selected_text_task(*found)
          ? tasks.fail_help_me_do_task_count_only(failed.task_id, text_chars, failed.code, failed.message)
          : tasks.fail_help_me_do_task_with_fallback(failed.task_id, failed.fallback_text, failed.code, failed.message);
  if (!task) {
    base::log_linef(kDeliveryNotFoundLine, failed.task_id);
    state.replace_guards.erase(failed.task_id);
    co_return;
  }
  // Sent before the cancel check, so listeners also get the final state of a cancelled task.
  emit_help_me_do_task_upsert(state, *task);
  if (task->status == core::AgentTaskStatus::Cancelled) {
    base::log_line(kDeliveryCancelledLine);
    state.replace_guards.erase(failed.task_id);
    co_return;
  }

  const FailedTask delivery{task->task_id,
                            task->trace_id,
                            task->instruction,
                            task->target_focus ? *task->target_focus : desktop::unknown_app_context(),
                            delivery_source_label(task->source_kind),
                            core::is_selected_text_task(*task)};
  // Refers to the handler's own parameter, which lives in the coroutine frame and so survives the
  // awaited paste.
  const std::string& text = failed.fallback_text;

  // A selected-text task skips both stores, because each of them is handed the full fallback text.
  if (delivery.selected) {
    base::log_linef(kSelectedLine, text_chars);
  } else {
    record_result_history(
        state,
        ResultHistory{delivery.task_id, delivery.trace_id, PressType::HelpMeDo, delivery.target, delivery.instruction,
                      text, std::string(core::kFallbackProvider), std::string(kHelpMeDoFailedOutcome)});
    save_recent_text_result(state, delivery.task_id, delivery.trace_id, delivery.instruction, text,
                            std::string(core::kFallbackProvider), delivery.label);
  }

  // Length is tested in characters and the limit is inclusive: 300 may be pasted, 301 open the
  // card. A selected-text task takes this exit at any length, and only here can the card get a
  // guard.
  if (text_chars > kHelpMeDoDirectPasteMaxChars || delivery.selected) {
    show_card(state, delivery, text, delivery.selected);
    co_return;
  }
  // The window in front is read only at this point, so a switch made while the request was running
  // is noticed.
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  if (!desktop::injection_target_matches(delivery.target, current)) {
    base::log_line(kMismatchLine);
    show_card(state, delivery, text, false);
    co_return;
  }
  base::log_line(kMatchedLine);
  // The text is passed as a copy, so it is still whole for the card when the paste fails.
  if (!co_await inject_help_me_do_result(state, text, delivery.target)) {
    base::log_line(kPasteFailedLine);
    show_card(state, delivery, text, false);
    co_return;
  }
  // Marked as seen only after a successful paste; the card exits leave the mark alone. The task
  // may have vanished during the paste, and then no upsert is sent.
  static_cast<void>(tasks.mark_help_me_do_task_seen(delivery.task_id));
  if (const std::optional<core::HelpMeDoTask> seen = tasks.get_help_me_do_task(delivery.task_id)) {
    emit_help_me_do_task_upsert(state, *seen);
  }
}

}  // namespace voxella::app::runtime
