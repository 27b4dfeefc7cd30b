/*
 * Takes the one waiting text out of the store and either pastes it or drops it, and also fills the
 * store from an agent answer. Both resume paths empty the store first and then rebuild a task in
 * the coordinator from the saved trace, target and press type, so the paste runs under an active
 * task. The key path sends the text through the polish again; the button path pastes the stored
 * text as it stands and hands the result to the coordinator, whose answer decides how the task
 * ends. Card events and the app status are updated alongside, so they follow the store.
 */
#include "app/runtime/delivery/pending_insert.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>
#include <variant>

#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/delivery/result_card.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kPendingIdleState = "idle";
constexpr std::string_view kFocusMismatchCode = "ERR_INJ_001";
constexpr std::string_view kPasteRefusedCode = "ERR_INJ_003";

// Counts Unicode scalars rather than bytes: "你好" gives 2, although it takes 6 bytes in the string.
std::uint64_t utf8_chars(std::string_view text) { return base::utf8::count_scalars(text); }

void emit_idle(RuntimeState& state, std::string_view trace_id) {
  emit_task_state_changed(*state.app, kPendingIdleState, trace_id, std::nullopt, std::nullopt);
}

// The resumed task's paste failed: the text goes to the clipboard, the card hears of it and the
// task ends as failed, with the refusal's code.
void end_failed_resume(RuntimeState& state, const PendingInsert& pending, std::string_view code) {
  // The text has already left the store, so the clipboard is where the user can still get it. A
  // failed write is only logged; the task must end either way.
  if (!state.delivery.delivery->set_clipboard_text(pending.text)) {
    base::log_line("[runtime] ResumeInsert WaitingInsert: clipboard write failed");
  }
  const std::uint64_t text_chars = utf8_chars(pending.text);
  base::log_linef("[runtime] ResumeInsert inject failed text_chars={}", text_chars);
  emit_result_card_insert_failed(state, text_chars);
  // Duration and error are set on the active task first, because the record below is made from it.
  if (ActiveTask* task = state.coordinator.task()) {
    task->stamp_duration();
    task->error = std::string(code);
  }
  // The snapshot has to come before remove_task, which takes away the task it reads. It may yield
  // no record, and then only the finalizing is skipped.
  std::optional<TaskRecord> record = state.coordinator.snapshot_task(kResumeInjectFailedOutcome, TaskOutcome::Failed);
  state.coordinator.remove_task();
  if (record) finalize_task(state, std::move(*record));
  emit_idle(state, pending.trace_id);
  set_status_idle(state.app_status);
  abort_task_timers(state);
}

// The coordinator's answer to the confirmed paste.
boost::asio::awaitable<void> act_on_injected(RuntimeState& state, std::string text, std::uint64_t pasted) {
  // The text is not moved into the command, since complete_inserted_task still needs it below. An
  // action other than the three tested here has no effect.
  CoordinatorAction next = state.coordinator.handle_command(RuntimeCommand(worker::Injected{text, pasted}));
  if (auto* failed = std::get_if<action::Failed>(&next)) {
    base::log_linef("[runtime] ResumeInsert inject failed: {}: {}", failed->code, failed->message);
    // Without a record there is nothing to fail, but the timers are stopped in both cases.
    if (failed->record) fail_task(state, failed->code, failed->message, std::move(*failed->record));
    abort_task_timers(state);
  } else if (std::holds_alternative<action::Canceled>(next)) {
    co_await state.handlers.dispatch_worker_outcome(state, std::move(next));
  } else if (std::holds_alternative<action::CompleteInserted>(next)) {
    co_await complete_inserted_task(state, std::move(text));
  }
}

}  // namespace

std::optional<PendingInsert> take_pending_insert(RuntimeState& state) {
  state.waiting_insert.replace_guard.reset();
  std::optional<PendingInsert> pending = std::move(state.waiting_insert.pending);
  // A moved-from optional still counts as holding a value, so this reset is what empties the
  // store. Without it a second take would return a hollow insert instead of none.
  state.waiting_insert.pending.reset();
  return pending;
}

void release_result_card(RuntimeState& state) {
  // The task id is read from the card before the card is reset. A card without an id has no guard
  // to erase.
  if (state.pending_result_card && state.pending_result_card->task_id) {
    state.replace_guards.erase(*state.pending_result_card->task_id);
  }
  state.pending_result_card.reset();
}

void report_no_pending(RuntimeState& state) {
  emit_waiting_insert_changed(*state.app, false, std::nullopt, DisplaySurface::FeedbackCard);
}

boost::asio::awaitable<bool> resume_pending_insert_for_foreground(RuntimeState& state) {
  // Both checks come before the take, so a key pressed in some other window leaves the text
  // waiting. With nothing pending, the blocking window capture is skipped too.
  if (!state.waiting_insert.pending) co_return false;
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  if (!state.waiting_insert.pending_insert_matches_target(current)) co_return false;
  std::optional<PendingInsert> pending = take_pending_insert(state);
  release_result_card(state);
  base::log_linef("[runtime] resume pending insert trace={}, text_len={}", pending->trace_id,
                  utf8_chars(pending->text));
  // Set before the task is rebuilt, so the key's release counts as used even when the rebuild
  // fails.
  state.main_key_up_consumed = true;
  report_no_pending(state);
  clear_status_pending_insert(state.app_status);
  if (!state.coordinator.resume_task(pending->trace_id, pending->target, pending->press_type)) {
    base::log_line("[runtime] resume pending insert failed to rebuild task");
    // The answer is still true, because the text has left the store and this key press has been
    // spent on it.
    co_return true;
  }
  // Pasted into the window in front now, which the check above found to be the target.
  co_await state.handlers.polish_and_inject(state, std::move(pending->text));
  // The insertion's end clears the flag with the task's timers; the key is still down.
  state.main_key_up_consumed = true;
  co_return true;
}

boost::asio::awaitable<void> resume_insert(RuntimeState& state) {
  // Tested before the take, so a request that arrives during another task leaves the pending text
  // in place.
  if (state.coordinator.task()) {
    base::log_line("[runtime] ResumeInsert ignored: active task exists");
    co_return;
  }
  std::optional<PendingInsert> pending = take_pending_insert(state);
  if (!pending) {
    base::log_line("[runtime] ResumeInsert: no pending insert");
    emit_idle(state, "");
    reset_status_idle(state.app_status);
    emit_result_card_insert_failed(state, 0);
    co_return;
  }
  // An insert exactly as old as the lifetime is still accepted; only a greater age expires. The
  // take has already happened, so an expired text is gone from the store as well.
  if (base::Clock::now() - pending->created_at > kPendingInsertLifetime) {
    state.pending_result_card.reset();
    base::log_line("[runtime] ResumeInsert: pending insert expired");
    report_no_pending(state);
    emit_idle(state, "");
    reset_status_idle(state.app_status);
    co_return;
  }
  release_result_card(state);
  base::log_linef("[runtime] ResumeInsert: trace={}, text_len={}", pending->trace_id, utf8_chars(pending->text));
  TextDelivery& delivery = *state.delivery.delivery;
  // A failed restore does not end the resume. The paste below receives both the intended target
  // and the window really in front, and delivers nothing when they differ.
  if (!delivery.restore_foreground(pending->target)) base::log_line("[runtime] ResumeInsert: focus restore failed");
  // The snapshot used for the paste is captured after this wait, so that it shows the window that
  // ended up with the focus.
  co_await base::sleep_for(kResumeFocusSettle);
  clear_status_pending_insert(state.app_status);

  ActiveTask* task = state.coordinator.resume_task(pending->trace_id, pending->target, pending->press_type);
  if (!task) {
    base::log_line("[runtime] ResumeInsert: failed to rebuild task context");
    // No task exists to carry a failure, so this path copies the text and tells the card itself
    // instead of going through end_failed_resume.
    if (!delivery.set_clipboard_text(pending->text))
      base::log_line("[runtime] ResumeInsert: clipboard fallback failed");
    emit_result_card_insert_failed(state, utf8_chars(pending->text));
    co_return;
  }
  task->inject_start_at = now_rfc3339_millis();
  const FocusSnapshot current = delivery.capture_focus_snapshot();
  const std::optional<std::uint64_t> pasted =
      delivery.paste_text_with_full_backup(pending->trace_id, pending->text, pending->target, current);
  // Stamped before the result is examined, so a failed paste gets an end time too.
  if (ActiveTask* t = state.coordinator.task()) t->inject_end_at = now_rfc3339_millis();
  if (!pasted) {
    // The paste gives no reason for delivering nothing, so the code is worked out from the same
    // two snapshots: if the target was in front, the clipboard or the keystroke was refused;
    // otherwise the focus was elsewhere.
    const bool in_front = desktop::injection_target_matches(pending->target, current);
    end_failed_resume(state, *pending, in_front ? kPasteRefusedCode : kFocusMismatchCode);
    co_return;
  }
  report_no_pending(state);
  co_await act_on_injected(state, std::move(pending->text), *pasted);
}

boost::asio::awaitable<void> prepare_agent_insert(RuntimeState& state, user::PrepareAgentInsert prepare) {
  // Trimming first makes an answer of spaces alone count as empty. This and the next two early
  // exits leave an earlier pending insert untouched.
  const std::string text(base::utf8::trim(prepare.text));
  if (text.empty()) {
    base::log_linef("[runtime] prepare_agent_insert: empty text for task={}, skipping prime", prepare.task_id);
    co_return;
  }
  const std::optional<core::HelpMeDoTask> task = state.help_me_do_tasks->get_help_me_do_task(prepare.task_id);
  if (!task) {
    base::log_linef("[runtime] prepare_agent_insert: task not found: {}", prepare.task_id);
    co_return;
  }
  if (!task->target_focus) {
    base::log_linef("[runtime] prepare_agent_insert: task {} has no target_focus, skipping prime", prepare.task_id);
    co_return;
  }
  PendingInsert pending{task->trace_id, text, *task->target_focus, base::Clock::now(), PressType::HelpMeDo};
  // extract removes the guard from the map and hands over its node, so the guard moves to the
  // store with the text instead of being held in both places.
  if (auto guard = state.replace_guards.extract(prepare.task_id)) {
    state.waiting_insert.save_pending_insert_guarded(std::move(pending), std::move(guard.mapped()));
  } else {
    state.waiting_insert.save_pending_insert(std::move(pending));
  }
  const std::uint64_t text_chars = utf8_chars(text);
  emit_waiting_insert_changed(*state.app, true, text_chars, DisplaySurface::ResultCard);
  set_status_pending_insert(state.app_status, text_chars);
  base::log_linef("[runtime] prepare_agent_insert: primed waiting_insert_manager for task={}, text_chars={}",
                  prepare.task_id, text_chars);
}

boost::asio::awaitable<void> dismiss_pending_insert(RuntimeState& state) {
  // The take is both the test and the removal; the text it returns is simply discarded.
  if (!take_pending_insert(state)) {
    base::log_line("[runtime] DismissPendingInsert: no pending insert");
    co_return;
  }
  release_result_card(state);
  base::log_line("[runtime] DismissPendingInsert: pending insert consumed");
  report_no_pending(state);
  clear_status_pending_insert(state.app_status);
}

}  // namespace voxella::app::runtime
