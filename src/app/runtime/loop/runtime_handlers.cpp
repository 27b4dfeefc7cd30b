/*
 * Connects the command loop to the operations that carry out its decisions.
 * default_runtime_handlers fills the table the loop calls through, and dispatch_outcome, one of
 * its entries, turns each coordinator answer into a text path, a completion, an undo, a cancel or
 * the error path. The text paths announce their progress before they start. All of it works on the
 * one RuntimeState passed by reference, which must outlive each awaited step.
 */
#include "app/runtime/loop/runtime_handlers.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator, called through a
// std::function returning an awaitable, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <variant>

#include "app/runtime/delivery/final_delivery.h"
#include "app/runtime/delivery/pending_insert.h"
#include "app/runtime/delivery/replace_selection.h"
#include "app/runtime/delivery/result_card.h"
#include "app/runtime/delivery/undo_send.h"
#include "app/runtime/help_me_do/help_me_do_completion.h"
#include "app/runtime/help_me_do/help_me_do_delivery.h"
#include "app/runtime/help_me_do/help_me_do_dispatch.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/cancellation.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_loop.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/recording/recording.h"
#include "app/runtime/text/auto_dict_snapshot.h"
#include "app/runtime/text/long_organize.h"
#include "app/runtime/text/rewrite_workers.h"
#include "app/runtime/text/text_path.h"
#include "app/runtime/text/translation_path.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/overloaded.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kIdleState = "idle";
constexpr std::string_view kInjectingState = "injecting";
constexpr std::string_view kOrganizingState = "organizing";

// Coroutines over plain parameters: a capturing lambda coroutine would keep a pointer to the
// lambda, which the caller may replace while the coroutine is suspended.
Awaitable log_unavailable_step(std::string_view operation) {
  log_unavailable(operation);
  co_return;
}

// An entry that only names the operation: it has no task to carry on. `Payload` are the
// entry's arguments after the state, unread.
template <class... Payload>
auto log_only(std::string_view operation) {
  return [operation](RuntimeState&, Payload...) { return log_unavailable_step(operation); };
}

// The error path of a failed task: silent codes end quietly, others with a notice.
void run_error_path(RuntimeState& state, action::Failed failed) {
  // Three endings are possible: a silent code ends the task without a notice, with or without a
  // record; a loud code with a record goes through fail_task; a loud code without one is reported
  // step by step below. The capture and the ducking are ended after all three.
  if (is_silent_error_code(failed.code)) {
    base::log_linef("[runtime] no-speech/mic, silent idle: {}", failed.code);
    end_task_silently(state, failed.code, failed.message, std::move(failed.record));
  } else {
    base::log_linef("[runtime] task failed: {} {}", base::log_safe(failed.code), base::log_safe(failed.message));
    if (failed.record) {
      fail_task(state, failed.code, failed.message, std::move(*failed.record));
    } else {
      // With no record to hand to fail_task, the notice, the idle event, the failed status and the
      // error log entry are each produced here. The idle event carries an empty trace because this
      // branch names no task.
      emit_error_notice(*state.app, failed.code, failed.message);
      emit_task_state_changed(*state.app, kIdleState, "", std::nullopt, std::nullopt);
      set_status_failed(state.app_status, failed.code, failed.message);
      ErrorLogRecord entry;
      entry.error_code = failed.code;
      entry.stage = "runtime";
      entry.message = failed.message;
      // The closure owns the entry and its own copy of the telemetry pointer, so the blocking work
      // never reaches into the state, which belongs to the loop.
      state.spawn_blocking(
          [telemetry = state.telemetry, entry = std::move(entry)] { telemetry->record_error_log(entry); });
      abort_task_timers(state);
    }
  }
  // The capture ends with the task.
  if (state.recording && state.recording->stop_flag) state.recording->stop_flag->store(true);
  // Dropped only after the stop flag was raised: the flag is reached through this object, so
  // resetting first would leave nothing here to signal the capture with.
  state.recording.reset();
  stop_audio_ducking(state);
}

// Every text path announces itself: the event first, then the status.
void progress_step(RuntimeState& state, std::string_view state_name, std::optional<PressType> press_type) {
  // The task may be absent, in which case the event goes out with an empty trace.
  const ActiveTask* task = state.coordinator.task();
  emit_task_state_changed(*state.app, state_name, task ? task->trace_id : std::string(), std::nullopt, press_type);
  // Only the injecting name has a status of its own; any other name passed in is shown as
  // organizing, so a new state name needs a branch here.
  if (state_name == kInjectingState) {
    set_status_injecting(state.app_status);
  } else {
    set_status_organizing(state.app_status);
  }
}

// The baseline belongs to a HelpMeDo recording; every other path lets it go.
void release_context_baseline(RuntimeState& state) { (void)take_context_baseline(state); }

// The outcome is taken by value so that it lives in the coroutine frame while a path is suspended;
// each branch moves its texts out of it and returns. At most one branch runs for an outcome.
Awaitable dispatch_outcome(RuntimeState& state, CoordinatorAction outcome) {
  // These outcomes have no further use for the context baseline. AfterAsrHelpMeDo is left out on
  // purpose, since its question is still to be dispatched; adding it here would take the baseline
  // away before dispatch_help_me_do runs.
  const bool ends_recording_phase =
      std::holds_alternative<action::AfterAsrShort>(outcome) || std::holds_alternative<action::AfterAsrLong>(outcome) ||
      std::holds_alternative<action::AfterAsrTranslation>(outcome) ||
      std::holds_alternative<action::Canceled>(outcome) || std::holds_alternative<action::Failed>(outcome);
  // Done ahead of the branches because each of them returns by itself.
  if (ends_recording_phase) release_context_baseline(state);
  if (auto* failed = std::get_if<action::Failed>(&outcome)) {
    run_error_path(state, std::move(*failed));
    co_return;
  }
  if (std::holds_alternative<action::Undo>(outcome)) {
    // Called through the table, not directly, so a replaced entry is honoured here as well; the
    // same holds for polish_and_inject below.
    co_await state.handlers.undo_last_insert(state);
    co_return;
  }
  if (auto* short_press = std::get_if<action::AfterAsrShort>(&outcome)) {
    progress_step(state, kInjectingState, std::nullopt);
    co_await run_short_press_path(state, std::move(short_press->text));
    co_return;
  }
  if (auto* long_press = std::get_if<action::AfterAsrLong>(&outcome)) {
    // The route is settled once, before the path can suspend, so a later focus change does not
    // alter the value handed over here.
    const AppRoute route = route_focus(state, long_press_focus(state));
    progress_step(state, kOrganizingState, PressType::Long);
    co_await run_long_press_path(state, std::move(long_press->text), route);
    co_return;
  }
  if (auto* translation = std::get_if<action::AfterAsrTranslation>(&outcome)) {
    progress_step(state, kOrganizingState, PressType::Translation);
    co_await run_translation_path(state, std::move(translation->text),
                                  std::move(translation->translation_source_language),
                                  std::move(translation->translation_target_language));
    co_return;
  }
  if (auto* card = std::get_if<action::ShowResultCard>(&outcome)) {
    progress_step(state, kInjectingState, std::nullopt);
    co_await show_long_organize_card(state, std::move(*card));
    co_return;
  }
  if (auto* inject = std::get_if<action::RunInject>(&outcome)) {
    progress_step(state, kInjectingState, std::nullopt);
    co_await state.handlers.polish_and_inject(state, std::move(inject->text));
    co_return;
  }
  if (std::holds_alternative<action::CompleteInserted>(outcome)) {
    const ActiveTask* task = state.coordinator.task();
    // The conditional yields a copy of the text, or an empty string when there is no task or no
    // final text, so the argument does not depend on the task staying in the coordinator.
    co_await complete_inserted_task(state, task && task->final_text ? *task->final_text : std::string());
    co_return;
  }
  // What is left needs no co_await, which is why a visit works here: a co_await inside one of
  // these lambdas would make the lambda the coroutine, not this function.
  std::visit(
      base::Overloaded{
          [&](action::AfterAsrHelpMeDo& ask) {
            progress_step(state, kOrganizingState, PressType::HelpMeDo);
            dispatch_help_me_do(state, ask.text);
          },
          [&](action::Canceled&) { cancel_active_task(state); }, [](auto&) {},  // Nothing, and those handled above
      },
      outcome);
}

}  // namespace

void log_unavailable(std::string_view operation) { base::log_linef("[runtime] {} is not available yet", operation); }

// Timers, ducking and the recording are cleared even when no task is active; only the idle event
// and the idle status depend on one.
void end_unavailable(RuntimeState& state, std::string_view operation) {
  log_unavailable(operation);
  abort_task_timers(state);
  stop_audio_ducking(state);
  state.recording.reset();
  const ActiveTask* task = state.coordinator.task();
  if (!task) return;
  // Copied because remove_task below ends the task that owns the string, and the idle event still
  // has to name it.
  const std::string trace_id = task->trace_id;
  state.coordinator.remove_task();
  emit_task_state_changed(*state.app, kIdleState, trace_id, std::nullopt, std::nullopt);
  set_status_idle(state.app_status);
}

// Operations that are already coroutines with the right signature are stored as they are. The
// synchronous ones are wrapped in small coroutine lambdas that run them and finish at once, so the
// loop can await every entry alike. An entry left empty would throw std::bad_function_call when
// called, so a new member of the table needs a line here.
RuntimeHandlers default_runtime_handlers() {
  RuntimeHandlers h;
  h.start_recording = start_recording;
  // The wrappers capture nothing: a coroutine keeps its parameters in its frame but not the
  // lambda's captures, so a capture could dangle once the table entry is replaced.
  h.reset_to_idle = [](RuntimeState& state) -> Awaitable {
    reset_to_idle(state);
    co_return;
  };
  h.stop_recording = stop_recording;
  h.dispatch_worker_outcome = dispatch_outcome;
  h.apply_short_organized = apply_short_organized;
  h.polish_and_inject = polish_and_inject;
  // The strings are taken by value so that the coroutine frame owns them until the call below has
  // run.
  h.handle_translation_failed = [](RuntimeState& state, std::string text, std::string code,
                                   std::string message) -> Awaitable {
    handle_translation_failed(state, std::move(text), code, message);
    co_return;
  };
  h.undo_last_insert = undo_last_insert;
  h.send_action = send_action;
  h.show_busy_hint = [](RuntimeState& state) -> Awaitable {
    show_busy_hint(state);
    co_return;
  };
  h.handle_result_card_ready = [](RuntimeState& state) -> Awaitable {
    handle_result_card_ready(state);
    co_return;
  };
  h.handle_result_card_closed = [](RuntimeState& state) -> Awaitable {
    handle_result_card_closed(state);
    co_return;
  };
  h.resume_pending_insert_for_foreground = resume_pending_insert_for_foreground;
  h.resume_insert = resume_insert;
  h.prepare_agent_insert = prepare_agent_insert;
  h.dismiss_pending_insert = dismiss_pending_insert;
  h.replace_selection = replace_selection;
  h.handle_help_me_do_completed = handle_help_me_do_completed;
  h.inject_help_me_do_result = inject_help_me_do_result;
  h.handle_help_me_do_failed = handle_help_me_do_failed;
  h.auto_dict_edit_mutation = &handle_auto_dict_edit;
  h.auto_dict_send_intent = &handle_auto_dict_send_intent;
  h.store_context_snapshot = &handle_auto_dict_cache_snapshot;
  return h;
}

}  // namespace voxella::app::runtime
