/*
 * Replaces the user's selected text with the pending result once the same selection is proved to
 * be still there. The request looks up the guarded insert, brings its window back, reads the
 * selection with a copy keystroke, compares it with the guard and then pastes. The store is
 * emptied only after the paste keys went, so an earlier refusal leaves the result in place for
 * another try. Every way out of the request sends one answer to the result card, and both
 * clipboard steps back up all formats before they change anything.
 */
#include "app/runtime/delivery/replace_selection.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <utility>
#include <variant>

#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/delivery/pending_insert.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/refine/selection_guard.h"
#include "desktop/context/context_capture.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

constexpr auto kFocusSettle = std::chrono::milliseconds{200};
constexpr auto kClipboardReadRetry = std::chrono::milliseconds{50};

// One answer to the card. Both views point at string literals, so the constants below can be
// copied and returned freely.
struct Outcome {
  std::string_view code;
  std::string_view message;
};
constexpr Outcome kInvalidTask{"invalid_task", "无法确认要替换的任务，请重新打开结果卡"};
constexpr Outcome kNoPending{"no_pending", "Replacement result expired. Please retry."};
constexpr Outcome kNotReplaceable{"not_replaceable",
                                  "This result cannot replace the selection. You can copy or insert it."};
constexpr Outcome kPendingMismatch{"pending_mismatch", "Replacement context changed. Please retry."};
constexpr Outcome kExpired{"expired", "Replacement confirmation expired. Please reselect text and retry."};
constexpr Outcome kFocusRestoreFailed{"focus_restore_failed", "无法回到原来的窗口，请确认目标窗口仍然打开"};
constexpr Outcome kFocusMismatch{"focus_mismatch", "当前焦点已变化，请回到原选区后重试"};
constexpr Outcome kSelectionUnavailable{"selection_unavailable", "没有读到当前选区，请确认仍选中了原文"};
constexpr Outcome kSelectionMismatch{"selection_mismatch", "当前选区和原选区不一致，请重新选择后再试"};
constexpr Outcome kPasteFailed{"paste_failed", "替换未确认完成，请检查目标应用后再决定是否重试"};
constexpr Outcome kPendingConsumed{"pending_consumed", "替换结果已失效，请重新触发语音命令"};
constexpr Outcome kReplaced{"ok", "已替换原选区"};

// A wrong task and a wrong trace share one answer, as either way the request and the stored result
// do not belong together. Expired leaves the switch for the final return, which also gives a
// result for a value outside the enum.
Outcome refusal_outcome(ReplaceRefusal refusal) {
  switch (refusal) {
    case ReplaceRefusal::NoPending:
      return kNoPending;
    case ReplaceRefusal::NoGuard:
      return kNotReplaceable;
    case ReplaceRefusal::TaskMismatch:
    case ReplaceRefusal::TraceMismatch:
      return kPendingMismatch;
    case ReplaceRefusal::Expired:
      break;
  }
  return kExpired;
}

void answer(RuntimeState& state, std::string_view task_id, Outcome outcome) {
  // Success is derived from the code, so the flag and the code cannot disagree.
  emit_replace_selection_result(state, task_id, outcome.code == kReplaced.code, outcome.code, outcome.message);
}

// The guard still in the store proves the selection: same count, same fingerprint.
bool selection_still_guarded(const RuntimeState& state, std::string_view task_id, std::string_view selection) {
  // The store is searched again instead of reusing the first lookup, whose pointers may no longer
  // hold after the waits.
  const auto found = state.waiting_insert.find_replace_target(task_id);
  const auto* target = std::get_if<ReplaceTarget>(&found);
  if (!target) return false;
  const core::SelectionGuard& guard = target->guard->selection;
  // The count is compared first, so a selection of another length is not hashed. The hash needs
  // the guard's own nonce, since another nonce would give a different fingerprint for the same
  // text.
  return base::utf8::count_scalars(selection) == guard.char_count &&
         core::hash_text_pair(selection, guard.nonce) == guard.hash;
}

}  // namespace

std::string replace_selection_result_payload(std::string_view task_id, bool ok, std::string_view code,
                                             std::string_view message) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("task_id", task_id);
  w.field("ok", ok);
  w.field("code", code);
  w.field("message", message);
  w.end();
  return out;
}

void emit_replace_selection_result(RuntimeState& state, std::string_view task_id, bool ok, std::string_view code,
                                   std::string_view message) {
  auto sent = state.app->emit_to(kResultCardWindow, kReplaceSelectionResultEvent,
                                 replace_selection_result_payload(task_id, ok, code, message));
  if (!sent) {
    base::log_linef("[runtime] emit '{}' to result-card failed: {}", kReplaceSelectionResultEvent, sent.error());
  }
}

boost::asio::awaitable<std::optional<std::string>> verify_selection_for_replace(RuntimeState& state) {
  TextDelivery& desk = *state.delivery.delivery;
  // The copy keystroke overwrites the clipboard, so nothing is sent unless every format could be
  // saved first.
  base::Result<desktop::ClipboardFormatsBackup> backup = desk.backup_clipboard_formats();
  if (!backup) {
    base::log_linef("[replace_selection] clipboard backup unsafe, skip selection verification: {}", backup.error());
    co_return std::nullopt;
  }
  // Read before the keystroke, because the change is the proof that something was copied. With 41
  // before and 41 after, the clipboard still holds the user's old text and the result is none;
  // with 42 after, the text is read.
  const std::uint32_t sequence = desk.clipboard_sequence();
  if (!desk.send_copy_shortcut()) {
    static_cast<void>(desk.restore_clipboard_formats(*backup));
    co_return std::nullopt;
  }
  std::optional<std::string> selection;
  if (desk.clipboard_sequence() != sequence) {
    selection = desk.read_clipboard_text();
    if (!selection) {
      // The sequence has changed, so a missing text may only be late; one more read follows after
      // a short wait.
      co_await base::sleep_for(kClipboardReadRetry);
      selection = desk.read_clipboard_text();
    }
    // An empty text becomes none, so the caller answers that no selection could be read and not
    // that it differs.
    if (selection && selection->empty()) selection.reset();
  }
  // If the restore fails, even a selection that was read is dropped, which ends the replace before
  // the clipboard is changed a second time.
  if (!desk.restore_clipboard_formats(*backup)) {
    base::log_line("[replace_selection] clipboard restore failed after selection verification");
    co_return std::nullopt;
  }
  co_return selection;
}

bool paste_replacement(RuntimeState& state, const std::string& text) {
  TextDelivery& desk = *state.delivery.delivery;
  base::Result<desktop::ClipboardFormatsBackup> backup = desk.backup_clipboard_formats();
  if (!backup) {
    base::log_linef("[replace_selection] clipboard backup unsafe, skip paste: {}", backup.error());
    return false;
  }
  if (!desk.set_clipboard_text(text)) {
    static_cast<void>(desk.restore_clipboard_formats(*backup));
    return false;
  }
  // The result is kept until after the restore, since the old clipboard must go back whether or
  // not the keys went. A failed restore does not change the answer, because the replacement may
  // already be in the window.
  const bool pasted = desk.send_paste_shortcut();
  if (!desk.restore_clipboard_formats(*backup)) {
    base::log_line("[replace_selection] clipboard restore best-effort failed after paste");
  }
  return pasted;
}

boost::asio::awaitable<void> replace_selection(RuntimeState& state, user::ReplaceSelection replace) {
  const std::string& task_id = replace.task_id;  // answered untrimmed
  if (base::utf8::trim(task_id).empty()) {
    answer(state, task_id, kInvalidTask);
    co_return;
  }
  const auto found = state.waiting_insert.find_replace_target(task_id);
  if (const auto* refusal = std::get_if<ReplaceRefusal>(&found)) {
    answer(state, task_id, refusal_outcome(*refusal));
    co_return;
  }
  const ReplaceTarget& entries = std::get<ReplaceTarget>(found);
  // Target and text are copied here because the entries point into the store, which can change
  // during the waits below.
  const FocusSnapshot target = entries.guard->target;
  const std::string replacement = entries.pending->text;

  TextDelivery& desk = *state.delivery.delivery;
  // Unlike the plain resume, a failed restore ends the request, so no keystroke is sent to some
  // other window.
  if (!desk.restore_foreground(target)) {
    answer(state, task_id, kFocusRestoreFailed);
    co_return;
  }
  co_await base::sleep_for(kFocusSettle);
  const FocusSnapshot current = desk.capture_focus_snapshot();
  // Checked after the wait and before the first keystroke, so that neither the copy nor the paste
  // goes to a window other than the guarded one.
  if (!desktop::injection_target_matches(target, current)) {
    answer(state, task_id, kFocusMismatch);
    co_return;
  }
  // Ctrl+C interrupts the program running in a terminal or console instead of copying.
  if (desktop::copy_shortcut_refused(*state.context_router, current)) {
    answer(state, task_id, kSelectionUnavailable);
    co_return;
  }
  const std::optional<std::string> selection = co_await verify_selection_for_replace(state);
  if (!selection) {
    answer(state, task_id, kSelectionUnavailable);
    co_return;
  }
  // The waits may have outlived the guard.
  if (!selection_still_guarded(state, task_id, *selection)) {
    answer(state, task_id, kSelectionMismatch);
    co_return;
  }
  if (!paste_replacement(state, replacement)) {
    answer(state, task_id, kPasteFailed);
    co_return;
  }
  // Only an insert whose guard names this task may be taken; otherwise another task's pending text
  // would be thrown away.
  const bool ours = state.waiting_insert.replace_guard && state.waiting_insert.replace_guard->task_id == task_id;
  if (ours && take_pending_insert(state)) {
    // The guard is erased by the id in the request, where release_result_card would go by the
    // card's id, and the card may carry none.
    state.replace_guards.erase(task_id);
    state.pending_result_card.reset();
    report_no_pending(state);
    reset_status_idle(state.app_status);
    answer(state, task_id, kReplaced);
    co_return;
  }
  answer(state, task_id, kPendingConsumed);
}

}  // namespace voxella::app::runtime
