#include "app/runtime/text/auto_dict_snapshot.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete
// pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "app/runtime/loop/runtime_adapters.h"
#include "app/runtime/loop/runtime_handlers.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_text.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/assistant/focus_rules.h"
#include "core/assistant/sensitive_window.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kNoCandidatesLine = "[auto_dict_skip] reason=no_edited_candidates stage=send_intent app={}";
constexpr std::string_view kNoSnapshotLine =
    "[auto_dict_skip] reason=no_snapshot_after_send_intent stage=send_intent app={} pre_focus_ok={} live_used={}";
constexpr std::string_view kNotSubmittedLine =
    "[auto_dict_skip] reason=enter_did_not_submit stage=send_intent app={} text_source={} candidate_count={}";
constexpr std::string_view kSendSnapshotLine =
    "[auto_dict_track] reason=send_intent_snapshot stage=send_intent app={} text_source={} pre_focus_ok={} "
    "candidate_count={}";

bool blank(const std::optional<std::string>& text) { return !text || base::utf8::trim(*text).empty(); }

// The state's reads, with the desktop context's focus capture and field reader where none was set.
AutoDictFieldReads field_reads(const RuntimeState& state) {
  AutoDictFieldReads reads = state.auto_dict_reads;
  if (!reads.capture_focus) {
    reads.capture_focus = [desktop = state.desktop_context] { return desktop->capture_focus_snapshot(); };
  }
  if (!reads.read_focused_text) {
    reads.read_focused_text = [desktop = state.desktop_context] { return desktop->read_focused_text(); };
  }
  return reads;
}

void abort_pending_snapshot(RuntimeState& state) {
  if (state.auto_dict_snapshot_timer) state.auto_dict_snapshot_timer->abort();
  state.auto_dict_snapshot_timer.reset();
}

// The field's text, kept only when it is not blank and the window is still the target after the read.
boost::asio::awaitable<std::optional<std::string>> read_while_safe(const AutoDictFieldReads& reads,
                                                                   const FocusSnapshot& window) {
  std::optional<std::string> text = co_await reads.read_focused_text();
  if (blank(text) || !target_still_safe(reads.capture_focus, window)) co_return std::nullopt;
  co_return text;
}

}  // namespace

bool target_still_safe(const FocusCapture& capture_focus, const FocusSnapshot& target) {
  const FocusSnapshot current = capture_focus();
  return core::focus_target_matches(current, target) && !core::is_sensitive_window(current);
}

boost::asio::awaitable<void> capture_auto_dict_snapshot_later(AutoDictFieldReads reads, FocusSnapshot window,
                                                              RuntimeSender sender) {
  co_await base::sleep_for(kEditSnapshotDelay);
  if (!target_still_safe(reads.capture_focus, window)) co_return;
  std::optional<std::string> text = co_await read_while_safe(reads, window);
  if (!text) co_return;
  // Named, not a temporary inside the co_await expression: g++ 12 would destroy it twice.
  RuntimeCommand snapshot(internal::AutoDictCacheSnapshot{std::move(window), std::move(*text)});
  // A closed channel means the loop is gone; the snapshot has nowhere to go.
  (void)co_await sender.send(std::move(snapshot));
}

boost::asio::awaitable<void> capture_send_intent_snapshot(SendIntentSnapshot job) {
  const std::string& app = job.window.app_name;
  const std::size_t candidate_count = job.insertions.size();
  const bool pre_focus_ok = target_still_safe(job.reads.capture_focus, job.window);
  std::optional<std::string> live;
  if (pre_focus_ok) live = co_await read_while_safe(job.reads, job.window);
  const bool live_used = live.has_value();
  std::optional<PickedText> picked = pick_snapshot_text(live, job.cached_text, live_used);
  if (!picked) {
    base::log_linef(fmt::runtime(kNoSnapshotLine), app, pre_focus_ok, live_used);
    co_return;
  }

  // The application gets time to take the Enter (send and clear, or add a line).
  co_await base::sleep_for(kSendSettleDelay);
  std::optional<std::string> after;
  if (target_still_safe(job.reads.capture_focus, job.window)) after = co_await job.reads.read_focused_text();
  if (!text_changed_after_insert(picked->text, after)) {
    base::log_linef(fmt::runtime(kNotSubmittedLine), app, picked->source, candidate_count);
    co_return;
  }

  base::log_linef(fmt::runtime(kSendSnapshotLine), app, picked->source, pre_focus_ok, candidate_count);
  core::AutoDictLearningRun run{std::string(core::kSendIntentTriggerLabel),
                                core::AutoDictTrigger::KeyboardSendIntent,
                                std::move(job.window),
                                std::move(picked->text),
                                std::move(job.insertions),
                                std::move(job.base_url)};
  co_await core::run_auto_dict_learning(std::move(job.app), std::move(job.learner), std::move(run));
}

void reschedule_auto_dict_snapshot(RuntimeState& state, const FocusSnapshot& window) {
  abort_pending_snapshot(state);
  state.auto_dict_snapshot_timer =
      state.spawn_task(capture_auto_dict_snapshot_later(field_reads(state), window, state.command_sender));
}

boost::asio::awaitable<void> handle_auto_dict_edit(RuntimeState& state, user::AutoDictEditMutation edit) {
  // The kind is not read: every edit key counts alike.
  state.insertion_tracker.mark_insertions_edited(edit.window);
  reschedule_auto_dict_snapshot(state, edit.window);
  co_return;
}

boost::asio::awaitable<void> handle_auto_dict_send_intent(RuntimeState& state, user::AutoDictSendIntent send) {
  // Nothing at all for a sensitive window, not even a line; with_ctrl is not read.
  if (core::is_sensitive_window(send.window)) co_return;
  abort_pending_snapshot(state);
  std::optional<core::ContextSnapshot> context = state.insertion_tracker.fresh_context_snapshot(send.window);
  std::vector<core::TrackedInsertion> insertions = state.insertion_tracker.take_window_insertions(send.window);
  if (insertions.empty()) {
    base::log_linef(fmt::runtime(kNoCandidatesLine), send.window.app_name);
    co_return;
  }
  SendIntentSnapshot job{learning_event_sink(state),
                         state.auto_dict_learner,
                         field_reads(state),
                         std::move(send.window),
                         std::move(insertions),
                         context ? std::optional<std::string>(std::move(context->text)) : std::nullopt,
                         api_base_url(state)};
  // Detached: the loop goes on while the task waits for the field and the backend.
  (void)state.spawn_task(capture_send_intent_snapshot(std::move(job)));
  co_return;
}

boost::asio::awaitable<void> handle_auto_dict_cache_snapshot(RuntimeState& state,
                                                             internal::AutoDictCacheSnapshot snapshot) {
  state.insertion_tracker.store_context_snapshot(snapshot.window, std::move(snapshot.field_text));
  co_return;
}

std::shared_ptr<storage::EventSink> learning_event_sink(const RuntimeState& state) {
  return std::make_shared<SharedEmitterSink>(state.app);
}

}  // namespace voxella::app::runtime
