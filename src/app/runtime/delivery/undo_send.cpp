#include "app/runtime/delivery/undo_send.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/runtime/text/auto_dict_snapshot.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_text.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/assistant/sensitive_window.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kUndoSkippedLine = "[runtime] undo skipped: no matching post-insert snapshot";
constexpr std::string_view kUndoBlockedLine = "[runtime] undo blocked: cursor context no longer ends with injected text";
constexpr std::string_view kUndoFailedLine = "[runtime] undo failed: backspace injection failed";
constexpr std::string_view kSendActiveTaskLine = "[send_action] active task exists; skip send action";
constexpr std::string_view kSendNoSnapshotLine = "[send_action] no post-insert snapshot";
constexpr std::string_view kSendMismatchLine = "[send_action] focus mismatch: expected={} current={}";
constexpr std::string_view kSendDisabledLine = "[send_action] send mode disabled; skip";
constexpr std::string_view kSentLine = "[send_action] sent {} chars (trace={})";
constexpr std::string_view kSendFailedLine = "[send_action] send failed (trace={}); snapshot kept";
constexpr std::string_view kLearnSkipLine =
    "[auto_dict_skip] reason=no_edited_candidates stage=dispatch trigger={} app={}";
constexpr std::string_view kLearnTrackLine =
    "[auto_dict_track] reason=presend_snapshot stage=dispatch trigger={} app={} candidate_count={}";
constexpr std::string_view kInjectedLine = "[runtime] HelpMeDo 独立注入完成: {} 字符";
constexpr std::string_view kInjectFailedLine =
    "[runtime] HelpMeDo direct injection failed: text_len={}, use result-card fallback";

// The text before the caret; none when the read found none or never ran (the pool is going away).
boost::asio::awaitable<std::optional<std::string>> text_before_caret(RuntimeState& state) {
  std::shared_ptr<DesktopContext> desktop = state.desktop_context;
  desktop::UiaCursorContext context = co_await desktop->read_cursor_context();
  co_return std::move(context.before);
}

// The field's text before a send; none for a sensitive window and for a blank or failed read.
boost::asio::awaitable<std::optional<std::string>> presend_text(RuntimeState& state, const FocusSnapshot& target) {
  if (core::is_sensitive_window(target)) co_return std::nullopt;
  std::shared_ptr<DesktopContext> desktop = state.desktop_context;
  std::optional<std::string> text = co_await desktop->read_focused_text();
  if (!text || base::utf8::trim(*text).empty()) co_return std::nullopt;
  co_return text;
}

void dispatch_send_learning(RuntimeState& state, const FocusSnapshot& target, std::string presend) {
  std::vector<core::TrackedInsertion> candidates = state.insertion_tracker.take_window_insertions(target);
  if (candidates.empty()) {
    base::log_linef(kLearnSkipLine, kSendActionLearningSource, target.app_name);
    return;
  }
  base::log_linef(kLearnTrackLine, kSendActionLearningSource, target.app_name, candidates.size());
  core::AutoDictLearningRun run{std::string(kSendActionLearningSource),
                                core::AutoDictTrigger::BellwickSendAction,
                                target,
                                std::move(presend),
                                std::move(candidates),
                                api_base_url(state)};
  if (state.delivery.run_auto_dict_learning) {
    state.delivery.run_auto_dict_learning(state, std::move(run));
    return;
  }
  // Detached: awaited, it would hold the loop for seconds while the hooks drop triggers.
  (void)state.spawn_task(
      core::run_auto_dict_learning(learning_event_sink(state), state.auto_dict_learner, std::move(run)));
}

}  // namespace

boost::asio::awaitable<void> undo_last_insert(RuntimeState& state) {
  PostInsertActionWindow& window = *state.post_insert_window;
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  if (!window.post_insert_focus_matches(current)) {
    base::log_line(kUndoSkippedLine);
    co_return;
  }
  const std::optional<PostInsertSnapshot> snapshot = window.take_post_insert_snapshot();
  if (snapshot) {
    // No text before the caret (no text pattern, a failed or timed-out read) leaves nothing to
    // compare: the live window and the focus match bound the undo then.
    const std::optional<std::string> before = co_await text_before_caret(state);
    if (before && !tails_match(*before, snapshot->text)) {
      base::log_line(kUndoBlockedLine);
      emit_error_notice(*state.app, kUndoChangedCode, kUndoChangedMessage);
      co_return;
    }
  }
  // The read may have outlived the window.
  if (!snapshot || !window.post_insert_char_count()) co_return;
  // An edit control deletes "\r\n" and a combined emoji with one Backspace each.
  if (!state.delivery.delivery->send_backspaces(desktop::backspace_count(snapshot->text))) {
    base::log_line(kUndoFailedLine);
    co_return;
  }
  window.finish_post_insert_undo();
}

boost::asio::awaitable<void> send_action(RuntimeState& state) {
  if (state.coordinator.task()) {
    base::log_line(kSendActiveTaskLine);
    co_return;
  }
  PostInsertActionWindow& window = *state.post_insert_window;
  const std::optional<PostInsertSnapshot> snapshot = window.take_post_insert_snapshot();
  if (!snapshot) {
    base::log_line(kSendNoSnapshotLine);
    co_return;
  }
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  if (!core::focus_target_matches(current, snapshot->target)) {
    base::log_linef(kSendMismatchLine, snapshot->target.app_name, current.app_name);
    co_return;
  }
  const SendActionMode mode = state.preferences->preferences_snapshot().send_action_mode;
  if (mode == SendActionMode::Disabled) {
    base::log_line(kSendDisabledLine);
    co_return;
  }
  std::optional<std::string> presend = co_await presend_text(state, snapshot->target);
  if (state.delivery.delivery->send_submit_keys(mode)) {
    base::log_linef(kSentLine, snapshot->char_count, snapshot->trace_id);
    window.finish_post_insert_send();
  } else {
    base::log_linef(kSendFailedLine, snapshot->trace_id);
    emit_error_notice(*state.app, kSendFailedCode, kSendFailedMessage);
  }
  // The user's edits are learned whether or not the keys went.
  if (presend) dispatch_send_learning(state, snapshot->target, std::move(*presend));
}

boost::asio::awaitable<bool> inject_help_me_do_result(RuntimeState& state, std::string text, FocusSnapshot target) {
  TextDelivery& delivery = *state.delivery.delivery;
  const FocusSnapshot current = delivery.capture_focus_snapshot();
  const std::optional<std::uint64_t> pasted = delivery.paste_text_with_full_backup("", text, target, current);
  if (!pasted) {
    base::log_linef(kInjectFailedLine, base::utf8::count_scalars(text));
    co_return false;
  }
  base::log_linef(kInjectedLine, *pasted);
  state.post_insert_window->open_post_insert_window("", std::move(text), std::move(target));
  co_return true;
}

}  // namespace voxella::app::runtime
