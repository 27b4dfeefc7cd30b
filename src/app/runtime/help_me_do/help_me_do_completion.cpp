/*
 * Stores a finished HelpMeDo answer in its task and then picks how the user gets it, by a paste
 * into the target window or by the result card. The handler first records the outcome and
 * completes the task, and a missing or cancelled task ends the run there. Only afterwards does it
 * write history and recent text, build one card value and test the conditions for pasting; a
 * condition that fails hands over that same card. The early exits also drop the task's entry in
 * replace_guards.
 */
#include "app/runtime/help_me_do/help_me_do_completion.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>

#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/delivery/result_card.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "desktop/delivery/focus.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kCompletedLine =
    "[runtime] HelpMeDoCompleted: task={}, provider={}, dur={}ms, text_len={}, needs_card={}";
constexpr std::string_view kNotFoundLine = "[runtime] HelpMeDo task not found; drop result task_id={}";
constexpr std::string_view kCancelledLine = "[runtime] HelpMeDo completed but task was cancelled; drop result";
constexpr std::string_view kSelectedTextKeptLine =
    "[runtime] HelpMeDo: selected-text result skips recent full-text storage, text_len={}";
constexpr std::string_view kShowCardLine =
    "[runtime] HelpMeDo show result card: needs_card={}, selected_text={}, text_chars={}, threshold={}";
constexpr std::string_view kFocusMatchedLine = "[runtime] HelpMeDo focus matched; try direct injection";
constexpr std::string_view kInjectFailedLine = "[runtime] HelpMeDo direct injection failed; show result card";
constexpr std::string_view kFocusMismatchLine =
    "[runtime] HelpMeDo focus mismatch: target={}, current={}; show result card";

std::optional<std::string> source_label(model::ContextSource source) {
  const std::optional<std::string_view> label = core::context_source_label(source);
  if (!label) return std::nullopt;
  return std::string(*label);
}

// The execution path the dispatch recorded; nothing to record for a task without diagnostics.
std::string recorded_execution_path(const std::optional<core::HelpMeDoTask>& task) {
  if (!task || !task->diagnostics) return std::string();
  return task->diagnostics->execution_path;
}

}  // namespace

boost::asio::awaitable<void> handle_help_me_do_completed(RuntimeState& state, worker::HelpMeDoCompleted done) {
  base::log_linef(kCompletedLine, done.task_id, base::log_safe(done.provider), done.duration_ms, done.text.size(),
                  done.needs_card);
  core::HelpMeDoTaskManager& tasks = *state.help_me_do_tasks;

  (void)tasks.record_help_me_do_outcome(done.task_id, done.needs_card,
                                        recorded_execution_path(tasks.get_help_me_do_task(done.task_id)), done.provider,
                                        done.model);
  // Read before completing, because the kind of task decides which completion may run: the one
  // that takes the text or the one that takes only its length. A missing task counts as not
  // selected and is caught by the check on the result.
  const std::optional<core::HelpMeDoTask> before = tasks.get_help_me_do_task(done.task_id);
  const bool selected = before && core::is_selected_text_task(*before);
  // Counted in Unicode scalars, not bytes: an answer of 200 common Chinese characters is 600 bytes
  // in UTF-8 and still below the threshold of 300.
  const std::size_t text_chars = base::utf8::count_scalars(done.text);
  const std::optional<core::HelpMeDoTask> task =
      selected ? tasks.complete_help_me_do_task_count_only(done.task_id, text_chars, done.provider, done.model,
                                                           done.duration_ms)
               : tasks.complete_help_me_do_task(done.task_id, done.text, done.provider, done.model, done.duration_ms);
  if (!task) {
    base::log_linef(kNotFoundLine, done.task_id);
    // No card will take the guard now, so it is dropped here instead of staying in the map under a
    // dead task id.
    state.replace_guards.erase(done.task_id);
    co_return;
  }
  core::emit_help_me_do_task_upsert(tasks, *task);
  if (task->status == model::AgentTaskStatus::Cancelled) {
    base::log_line(kCancelledLine);
    state.replace_guards.erase(done.task_id);
    co_return;
  }

  const FocusSnapshot target = task->target_focus ? *task->target_focus : desktop::unknown_app_context();
  const std::optional<std::string> label = source_label(task->source_kind);
  if (selected) {
    base::log_linef(kSelectedTextKeptLine, text_chars);
  } else {
    record_result_history(state, ResultHistory{done.task_id, task->trace_id, PressType::HelpMeDo, target, task->title,
                                               done.text, done.provider, std::string(kHelpMeDoCompletedOutcome)});
    save_recent_text_result(state, done.task_id, task->trace_id, task->title, done.text, done.provider, label);
  }

  // Built once from a copy of the text, since done.text is still needed for the paste and the card
  // serves three later exits.
  TextResultCard card{done.text,    done.provider, task->trace_id,     target, done.task_id, label,
                      std::nullopt, false,         PressType::HelpMeDo};
  // The limit itself still passes: 300 characters may be pasted, 301 go to the card.
  if (done.needs_card || text_chars > kHelpMeDoCardThresholdChars || selected) {
    base::log_linef(kShowCardLine, done.needs_card, selected, text_chars, kHelpMeDoCardThresholdChars);
    if (selected) {
      // extract takes the entry out of the map, so the guard now belongs to the card; with no
      // entry the card opens without one.
      if (auto guard = state.replace_guards.extract(done.task_id)) card.guard = std::move(guard.mapped());
    }
    deliver_to_result_card(state, std::move(card));
    co_return;
  }

  // Focus is read now and compared with the task's target, because the user may have changed
  // windows while the answer was made.
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  if (!desktop::injection_target_matches(target, current)) {
    base::log_linef(kFocusMismatchLine, target.app_name, current.app_name);
    deliver_to_result_card(state, std::move(card));
    co_return;
  }
  base::log_line(kFocusMatchedLine);
  if (!co_await state.handlers.inject_help_me_do_result(state, done.text, target)) {
    base::log_line(kInjectFailedLine);
    deliver_to_result_card(state, std::move(card));
    co_return;
  }
  (void)tasks.mark_help_me_do_task_seen(done.task_id);
  // The paste was awaited, so the task may have been cleared meanwhile; then there is nothing to
  // announce.
  if (std::optional<core::HelpMeDoTask> seen = tasks.get_help_me_do_task(done.task_id)) {
    core::emit_help_me_do_task_upsert(tasks, *seen);
  }
}

}  // namespace voxella::app::runtime
