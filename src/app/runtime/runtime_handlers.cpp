#include "app/runtime/runtime_handlers.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <variant>

#include "app/runtime/app_status.h"
#include "app/runtime/recording.h"
#include "app/runtime/runtime_events.h"
#include "app/runtime/runtime_loop.h"
#include "app/runtime/runtime_state.h"
#include "base/log.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kIdleState = "idle";

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Coroutines over plain parameters: a capturing lambda coroutine would keep a pointer to the
// lambda, which the caller may replace while the coroutine is suspended.
Awaitable log_unavailable_step(std::string_view operation) {
  log_unavailable(operation);
  co_return;
}
Awaitable end_unavailable_step(RuntimeState& state, std::string_view operation) {
  end_unavailable(state, operation);
  co_return;
}

// An entry that only names the operation: it has no task to carry on. `Payload` are the
// entry's arguments after the state, unread.
template <class... Payload>
auto log_only(std::string_view operation) {
  return [operation](RuntimeState&, Payload...) { return log_unavailable_step(operation); };
}

// An entry that names the operation and ends the task it would have carried on.
template <class... Payload>
auto end_only(std::string_view operation) {
  return [operation](RuntimeState& state, Payload...) { return end_unavailable_step(state, operation); };
}

// The error path of a failed task: silent codes end quietly, others with a notice.
void run_error_path(RuntimeState& state, action::Failed failed) {
  if (is_silent_error_code(failed.code)) {
    base::log_linef("[runtime] no-speech/mic, silent idle: {}", failed.code);
    end_task_silently(state, failed.code, failed.message, std::move(failed.record));
  } else {
    base::log_linef("[runtime] task failed: {} {}", failed.code, failed.message);
    if (failed.record) {
      fail_task(state, failed.code, failed.message, std::move(*failed.record));
    } else {
      emit_error_notice(*state.app, failed.code, failed.message);
      emit_task_state_changed(*state.app, kIdleState, "", std::nullopt, std::nullopt);
      set_status_failed(state.app_status, failed.code, failed.message);
      ErrorLogRecord entry;
      entry.error_code = failed.code;
      entry.stage = "runtime";
      entry.message = failed.message;
      state.spawn_blocking(
          [telemetry = state.telemetry, entry = std::move(entry)] { telemetry->record_error_log(entry); });
      abort_task_timers(state);
    }
  }
  state.recording.reset();
  stop_audio_ducking(state);
}

Awaitable dispatch_outcome(RuntimeState& state, CoordinatorAction outcome) {
  auto unavailable = [&state](std::string_view step) { end_unavailable(state, step); };
  if (auto* failed = std::get_if<action::Failed>(&outcome)) {
    run_error_path(state, std::move(*failed));
    co_return;
  }
  if (std::holds_alternative<action::Undo>(outcome)) {
    co_await state.handlers.undo_last_insert(state);
    co_return;
  }
  std::visit(Overloaded{
                 [&](action::AfterAsrShort&) { unavailable("short-press text path"); },
                 [&](action::AfterAsrLong&) { unavailable("long-press text path"); },
                 [&](action::AfterAsrHelpMeDo&) { unavailable("dispatch_help_me_do"); },
                 [&](action::AfterAsrTranslation&) { unavailable("translation text path"); },
                 [&](action::RunInject&) { unavailable("polish_and_inject"); },
                 [&](action::ShowResultCard&) { unavailable("long-organize result card"); },
                 [&](action::CompleteInserted&) { unavailable("complete_inserted_task"); },
                 [&](action::Canceled&) { unavailable("cancel_active_task"); },
                 [](auto&) {},  // Nothing, and the two handled above
             },
             outcome);
}

}  // namespace

void log_unavailable(std::string_view operation) { base::log_linef("[runtime] {} is not available yet", operation); }

void end_unavailable(RuntimeState& state, std::string_view operation) {
  log_unavailable(operation);
  abort_task_timers(state);
  stop_audio_ducking(state);
  state.recording.reset();
  const ActiveTask* task = state.coordinator.task();
  if (!task) return;
  const std::string trace_id = task->trace_id;
  state.coordinator.remove_task();
  emit_task_state_changed(*state.app, kIdleState, trace_id, std::nullopt, std::nullopt);
  set_status_idle(state.app_status);
}

RuntimeHandlers default_runtime_handlers() {
  RuntimeHandlers h;
  h.start_recording = start_recording;
  h.reset_to_idle = [](RuntimeState& state) -> Awaitable {
    reset_to_idle(state);
    co_return;
  };
  h.stop_recording = stop_recording;
  h.dispatch_worker_outcome = dispatch_outcome;
  h.apply_short_organized = end_only<std::string>("apply_short_organized");
  h.handle_translation_failed = end_only<std::string, std::string, std::string>("handle_translation_failed");
  h.undo_last_insert = log_only("undo_last_insert");
  h.send_action = log_only("send_action");
  h.show_busy_hint = log_only("show_busy_hint");
  h.handle_result_card_ready = log_only("handle_result_card_ready");
  h.handle_result_card_closed = log_only("handle_result_card_closed");
  h.resume_pending_insert_for_foreground = [](RuntimeState& state) -> boost::asio::awaitable<bool> {
    // Without a pending insert there is nothing to resume; with one, the resume is not built yet
    // and the press starts a recording as if none were waiting.
    if (state.waiting_insert.pending) log_unavailable("resume of the pending insert");
    co_return false;
  };
  h.resume_insert = log_only("resume_insert");
  h.prepare_agent_insert = log_only<user::PrepareAgentInsert>("prepare_agent_insert");
  h.dismiss_pending_insert = log_only("dismiss_pending_insert");
  h.replace_selection = log_only<user::ReplaceSelection>("replace_selection");
  h.handle_help_me_do_completed = log_only<worker::HelpMeDoCompleted>("handle_help_me_do_completed");
  h.handle_help_me_do_failed = log_only<worker::HelpMeDoFailed>("handle_help_me_do_failed");
  h.auto_dict_edit_mutation = log_only<user::AutoDictEditMutation>("auto_dict_edit_mutation");
  h.auto_dict_send_intent = log_only<user::AutoDictSendIntent>("auto_dict_send_intent");
  h.store_context_snapshot = log_only<internal::AutoDictCacheSnapshot>("store_context_snapshot");
  return h;
}

}  // namespace voxella::app::runtime
