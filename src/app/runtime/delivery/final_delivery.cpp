/*
 * Takes a task's text through polishing to the window it was meant for, or to the result card.
 * polish_and_inject copies what it needs from the active task, polishes the text, and pastes it
 * unless it is too long; a long text or a failed paste ends the task in the card. After a paste
 * the coordinator's answer decides whether complete_inserted_task closes the task. Both endings
 * snapshot the task before removing it, then finalize the record and abort the timers. The desktop
 * work sits behind TextDelivery, so the same flow runs with or without a platform.
 */
#include "app/runtime/delivery/final_delivery.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <variant>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/refine/overlap_dedup.h"
#include "desktop/delivery/clipboard.h"
#include "desktop/delivery/focus.h"

namespace voxella::app::runtime {
namespace {

// A fragment left without punctuation changes is logged from this length on; shorter ones pass
// without a line.
constexpr std::size_t kFragmentSkipMinChars = 24;
constexpr std::string_view kIdleState = "idle";
constexpr std::string_view kLongTextProvider = "long_text";
constexpr std::string_view kLongTextOutcome = "long_text_to_result_card";
constexpr std::string_view kInjectFallbackOutcome = "inject_fallback_result_card";
constexpr std::string_view kSuccessOutcome = "success";

// These lines report lengths in characters and do not contain the user's text.
constexpr std::string_view kHeadLine = "[runtime] overlap head dedup: before_len={}cp, original_len={}cp, deduped_len={}cp";
constexpr std::string_view kTailLine =
    "[runtime] overlap tail dedup: after_len={}cp, before_dedup_len={}cp, final_len={}cp";
constexpr std::string_view kBoundaryLine =
    "[runtime] context boundary polish: before_len={}cp, after_len={}cp, input_len={}cp, output_len={}cp";
constexpr std::string_view kTerminalLine = "[runtime] terminal punctuation polish: input_len={}cp, output_len={}cp";
constexpr std::string_view kTerminalSkipLine =
    "[runtime] terminal punctuation skip: reason=insert_fragment input_len={}cp cursor_after_len={}cp";
constexpr std::string_view kLongTextLine = "[runtime] long text result card: text_chars={} threshold={}";
constexpr std::string_view kFocusLostLine = "[runtime] injection focus lost; show result card fallback (text_chars={})";

// Counts Unicode scalars, not bytes: a two-character Chinese word is 6 bytes in UTF-8 and counts
// as 2. The long-text threshold is measured this way too.
std::size_t chars(std::string_view text) { return base::utf8::count_scalars(text); }
// 0 for an absent context.
std::size_t chars_of(const std::optional<std::string>& text) { return text ? chars(*text) : 0; }

// The view points into `text`, which must outlive its use.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// What the delivery reads of the active task, copied before it may end.
struct DeliveryTarget {
  FocusSnapshot target;
  std::string trace_id;
  PressType press_type = PressType::Short;
  std::optional<std::string> cursor_before;
  std::optional<std::string> cursor_after;
};

// The target falls back to the unknown context when there is no task or its application name is
// empty; in the second case the other fields are still copied. Without a task the trace id stays
// empty and the press type Short.
DeliveryTarget delivery_target(const RuntimeState& state) {
  DeliveryTarget out;
  const ActiveTask* task = state.coordinator.task();
  out.target = task && !task->target.app_name.empty() ? task->target : desktop::unknown_app_context();
  if (!task) return out;
  out.trace_id = task->trace_id;
  out.press_type = task->press_type;
  out.cursor_before = task->cursor_before;
  out.cursor_after = task->cursor_after;
  return out;
}

// Four steps, each on the result of the one before: drop what repeats the text before the cursor,
// drop what repeats the text after it, fit the edges to both sides, then settle the closing
// punctuation. The punctuation comes last because the earlier steps can still change how the text
// ends.
std::string polish(RuntimeState& state, const DeliveryTarget& d, std::string text) {
  std::optional<std::string> context_before = d.cursor_before;
  // The cached text for this target is looked up when the task has no text before the cursor. A
  // present but empty one counts as known and prevents the lookup.
  if (!context_before) context_before = lookup_inject_context(state, d.target);
  if (context_before) {
    std::string deduped = core::dedup_overlap_head(*context_before, text);
    // Byte sizes serve as a cheap sign of change for the log. The result is taken over in either
    // case.
    if (deduped.size() != text.size()) {
      base::log_linef(kHeadLine, chars(*context_before), chars(text), chars(deduped));
    }
    text = std::move(deduped);
  }
  if (d.cursor_after) {
    std::string deduped = core::dedup_overlap_tail(text, *d.cursor_after);
    if (deduped.size() != text.size()) {
      base::log_linef(kTailLine, chars(*d.cursor_after), chars(text), chars(deduped));
    }
    text = std::move(deduped);
  }
  // The cached tail only de-duplicates: it may be stale for punctuation.
  std::string bounded = core::polish_context_boundary(view_of(d.cursor_before), text, view_of(d.cursor_after));
  if (bounded.size() != text.size()) {
    base::log_linef(kBoundaryLine, chars_of(d.cursor_before), chars_of(d.cursor_after), chars(text), chars(bounded));
  }
  text = std::move(bounded);
  // Text other than blanks after the cursor means that the insertion lands inside existing
  // writing, so it is punctuated as a fragment. With nothing or just blanks there it stands alone.
  const bool fragment = d.cursor_after && !base::utf8::trim(*d.cursor_after).empty();
  std::string polished =
      core::polish_terminal_punctuation(text, fragment ? core::InsertKind::Fragment : core::InsertKind::Standalone);
  if (polished.size() != text.size()) {
    // Equal sizes do not prove equal text, so the contents are compared before a skip is logged.
    base::log_linef(kTerminalLine, chars(text), chars(polished));
  } else if (polished == text && fragment && chars(text) >= kFragmentSkipMinChars) {
    base::log_linef(kTerminalSkipLine, chars(text), chars_of(d.cursor_after));
  }
  return polished;
}

// The text goes to the result card instead of the window: the task ends here, idle.
void end_in_result_card(RuntimeState& state, const DeliveryTarget& d, const std::string& text,
                        std::string_view outcome, TaskOutcome status, std::string_view provider) {
  // The final text and the duration go onto the task before the snapshot, and the snapshot is
  // taken before the removal; in another order the record would miss them.
  if (ActiveTask* task = state.coordinator.task()) {
    task->final_text = text;
    task->stamp_duration();
  }
  std::optional<TaskRecord> record = state.coordinator.snapshot_task(outcome, status);
  state.coordinator.remove_task();
  if (record) finalize_task(state, std::move(*record));
  // From here on the task is gone, so the trace id, target and press type come from the copies in
  // `d`.
  emit_task_state_changed(*state.app, kIdleState, d.trace_id, std::nullopt, std::nullopt);
  set_status_idle(state.app_status);
  // The card gets the text trimmed, while the task keeps it untrimmed.
  deliver_to_result_card(
      state, TextResultCard{std::string(base::utf8::trim(text)), std::string(provider), d.trace_id, d.target,
                            std::nullopt, std::nullopt, std::nullopt, false, d.press_type});
  abort_task_timers(state);
}

// The platform's delivery over the build's ports.
class PlatformTextDelivery final : public TextDelivery {
 public:
  PlatformTextDelivery(platform::os::OsPorts ports, desktop::Pause pause)
      : ports_(ports), injector_(ports.input, ports.clipboard, std::move(pause)) {}
  FocusSnapshot capture_focus_snapshot() override { return desktop::capture_focus_snapshot(ports_.windows); }
  // The trace id is not used here. The injector's error is dropped: the caller learns just that
  // nothing was pasted, or how many characters were.
  std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view, const std::string& text,
                                                        const FocusSnapshot& target,
                                                        const FocusSnapshot& current) override {
    auto pasted = injector_.paste_text_via_clipboard(desktop::InjectionRequest{text, target}, current);
    if (!pasted) return std::nullopt;
    return pasted->char_count;
  }
  std::optional<std::uint64_t> paste_text_with_full_backup(std::string_view, const std::string& text,
                                                           const FocusSnapshot& target,
                                                           const FocusSnapshot& current) override {
    auto pasted = injector_.paste_text_with_full_backup(desktop::InjectionRequest{text, target}, current);
    if (!pasted) return std::nullopt;
    return pasted->char_count;
  }
  bool send_backspaces(std::size_t count) override { return injector_.send_backspaces(count); }
  bool send_submit_keys(model::SendActionMode mode) override { return injector_.send_submit_keys(mode); }
  bool restore_foreground(const FocusSnapshot& target) override {
    return desktop::restore_foreground(ports_.windows, target);
  }
  bool set_clipboard_text(std::string_view text) override {
    return desktop::set_clipboard_text(ports_.clipboard, text);
  }
  base::Result<desktop::ClipboardFormatsBackup> backup_clipboard_formats() override {
    return desktop::backup_clipboard_formats(ports_.clipboard);
  }
  bool restore_clipboard_formats(const desktop::ClipboardFormatsBackup& backup) override {
    return desktop::restore_clipboard_formats(ports_.clipboard, backup);
  }
  std::uint32_t clipboard_sequence() override { return ports_.clipboard.get_clipboard_sequence_number(); }
  std::optional<std::string> read_clipboard_text() override {
    auto read = desktop::read_clipboard_context(ports_.clipboard);
    if (!read) return std::nullopt;
    return std::move(read->text);
  }
  bool send_copy_shortcut() override { return injector_.send_copy_shortcut(); }
  bool send_paste_shortcut() override { return injector_.send_paste_shortcut(); }

 private:
  platform::os::OsPorts ports_;
  desktop::TextInjector injector_;
};

// Its paste yields nothing, so polish_and_inject sends even a short text to the result card, where
// the user can still get at it.
class UnavailableTextDelivery final : public TextDelivery {
 public:
  FocusSnapshot capture_focus_snapshot() override { return desktop::unknown_app_context(); }
  std::optional<std::uint64_t> paste_text_via_clipboard(std::string_view, const std::string&, const FocusSnapshot&,
                                                        const FocusSnapshot&) override {
    log_unavailable("paste_text_via_clipboard");
    return std::nullopt;
  }
};

}  // namespace

// A function set in `state.delivery` takes the place of the built-in card; an empty one means the
// built-in card is used.
void deliver_to_result_card(RuntimeState& state, TextResultCard card) {
  if (!state.delivery.show_text_result_card) {
    show_text_result_card(state, std::move(card));
    return;
  }
  state.delivery.show_text_result_card(state, std::move(card));
}

// This and the base bodies below let a delivery override just the operations it supports. The ones
// that act on the desktop log their name and report failure, so callers need no separate test for
// a missing platform.
bool TextDelivery::send_backspaces(std::size_t) {
  log_unavailable("send_backspaces");
  return false;
}

bool TextDelivery::send_submit_keys(model::SendActionMode) {
  log_unavailable("send_submit_keys");
  return false;
}

bool TextDelivery::restore_foreground(const FocusSnapshot&) {
  log_unavailable("restore_foreground");
  return false;
}

bool TextDelivery::set_clipboard_text(std::string_view) {
  log_unavailable("set_clipboard_text");
  return false;
}

// Fails instead of returning an empty backup, so a caller cannot take it for a clipboard that was
// saved.
base::Result<desktop::ClipboardFormatsBackup> TextDelivery::backup_clipboard_formats() {
  log_unavailable("backup_clipboard_formats");
  return base::Err(std::string("clipboard is not available"));
}

bool TextDelivery::restore_clipboard_formats(const desktop::ClipboardFormatsBackup&) {
  log_unavailable("restore_clipboard_formats");
  return false;
}

// A constant, so two readings compare equal and no clipboard change is seen. Like the text read
// below, it writes no log line.
std::uint32_t TextDelivery::clipboard_sequence() { return 0; }

std::optional<std::string> TextDelivery::read_clipboard_text() { return std::nullopt; }

bool TextDelivery::send_copy_shortcut() {
  log_unavailable("send_copy_shortcut");
  return false;
}

bool TextDelivery::send_paste_shortcut() {
  log_unavailable("send_paste_shortcut");
  return false;
}

std::shared_ptr<TextDelivery> platform_text_delivery(platform::os::OsPorts ports, desktop::Pause pause) {
  return std::make_shared<PlatformTextDelivery>(ports, std::move(pause));
}

std::shared_ptr<TextDelivery> unavailable_text_delivery() { return std::make_shared<UnavailableTextDelivery>(); }

// `text` is taken by value because a coroutine's frame must own what it uses after a suspension.
// `state` is a reference and has to outlive the coroutine.
boost::asio::awaitable<void> polish_and_inject(RuntimeState& state, std::string text) {
  // Copied up front, because end_in_result_card removes the task while its target and trace id are
  // still needed.
  const DeliveryTarget d = delivery_target(state);
  const std::string final_text = polish(state, d, std::move(text));
  const std::size_t text_chars = chars(final_text);

  // Measured after polishing, and strictly greater: a text of exactly kLongTextThreshold
  // characters is still pasted.
  if (text_chars > kLongTextThreshold) {
    base::log_linef(kLongTextLine, text_chars, kLongTextThreshold);
    end_in_result_card(state, d, final_text, kLongTextOutcome, TaskOutcome::Success, kLongTextProvider);
    co_return;
  }

  // The task is fetched anew for each time stamp and may be absent; the paste goes ahead without
  // it.
  if (ActiveTask* task = state.coordinator.task()) task->inject_start_at = now_rfc3339_millis();
  // Taken right before the paste, so the injector receives the focus of this moment next to the
  // one the task started with.
  const FocusSnapshot current = state.delivery.delivery->capture_focus_snapshot();
  const std::optional<std::uint64_t> pasted =
      state.delivery.delivery->paste_text_via_clipboard(d.trace_id, final_text, d.target, current);
  // Stamped before the result is looked at, so a failed paste has an end time too.
  if (ActiveTask* task = state.coordinator.task()) task->inject_end_at = now_rfc3339_millis();

  if (!pasted) {
    base::log_linef(kFocusLostLine, text_chars);
    // The text waits in the card as the pending insert: the record says so, not success.
    end_in_result_card(state, d, final_text, kInjectFallbackOutcome, TaskOutcome::WaitingInsert,
                       kInjectFallbackProvider);
    co_return;
  }
  // Remembered after a successful paste, since text that never reached the window must not be used
  // to cut repeats. The next polish for this target can find it when the cursor's own context is
  // absent.
  remember_inject_context(state, d.target, final_text);
  // The coordinator is told how many characters went in. Any answer other than CompleteInserted
  // ends the work here and leaves the task as the coordinator has it.
  CoordinatorAction next = state.coordinator.handle_command(RuntimeCommand(worker::Injected{final_text, *pasted}));
  if (std::holds_alternative<action::CompleteInserted>(next)) co_await complete_inserted_task(state, final_text);
}

// Also runs without an active task: nothing is tracked for learning then, but the timers are still
// aborted and the send preference still applies.
boost::asio::awaitable<void> complete_inserted_task(RuntimeState& state, std::string text) {
  std::optional<InsertionForLearning> tracked;
  if (ActiveTask* task = state.coordinator.task()) {
    // Copied while the task exists, because the learning step runs after remove_task, when the
    // pointer may no longer be used.
    tracked = InsertionForLearning{task->trace_id, task->target, text, task->cursor_before, task->cursor_after};
    state.post_insert_window->open_post_insert_window(task->trace_id, text, task->target);
    task->stamp_duration();
  }
  // The duration is stamped above, before this snapshot, so that the record can carry it.
  std::optional<TaskRecord> record = state.coordinator.snapshot_task(kSuccessOutcome, TaskOutcome::Success);
  state.coordinator.remove_task();
  if (record) finalize_task(state, std::move(*record));
  if (tracked) {
    // A function set in `state.delivery` replaces the built-in tracker; exactly one of the two
    // receives the insertion.
    if (state.delivery.record_inserted_text_for_learning) {
      state.delivery.record_inserted_text_for_learning(*tracked);
    } else {
      state.insertion_tracker.record_inserted_text_for_learning(tracked->trace_id, tracked->target, tracked->text,
                                                                tracked->cursor_before, tracked->cursor_after);
    }
  }
  abort_task_timers(state);
  // The preference is read at this moment, not when the task began. Sending comes last, after the
  // task is closed and its timers are aborted, because it may suspend and other work can run
  // meanwhile.
  if (state.preferences->preferences_snapshot().send_on_completion) co_await state.handlers.send_action(state);
}

}  // namespace voxella::app::runtime
