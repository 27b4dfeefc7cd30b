/*
 * Winds a task down when its text will not be inserted the usual way. The cancel path only
 * releases what the runtime state still holds, since the coordinator has dropped the task by then.
 * The failed translation path does more: it fills the active task, has the coordinator fail it,
 * reports the failure and then offers the text in the result card.
 */
#include "app/runtime/loop/cancellation.h"

#include <utility>

#include "app/runtime/loop/app_status.h"
#include "app/runtime/delivery/result_card.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/text/text_path.h"
#include "base/log.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kTranslationFallbackProvider = "translation_fallback";
constexpr std::string_view kFallbackProvider = "fallback";
constexpr std::string_view kHistoryTextOffLine =
    "[runtime] translation fallback text not persisted: history text disabled";

}  // namespace

void cancel_active_task(RuntimeState& state) {
  // Released, not stopped: nothing waits for its streaming task, so its transcript is never sent.
  if (std::optional<RecordingSession> recording = std::exchange(state.recording, std::nullopt)) {
    // The exchange has already emptied state.recording, so a second cancel finds no session here
    // and goes straight on to the ducking and the timers.
    if (recording->stop_flag) recording->stop_flag->store(true);
  }
  stop_audio_ducking(state);
  abort_task_timers(state);
}

void handle_translation_failed(RuntimeState& state, std::string text, std::string_view code, std::string_view message) {
  TextResultCard card;
  card.provider = std::string(kTranslationFallbackProvider);
  card.target = routed_focus_of(state);
  card.keep_raw = true;
  card.press_type = PressType::Translation;
  ActiveTask* task = state.coordinator.task();
  // Remembered now because the pointer belongs to the coordinator and must not be used once
  // fail_active_task has run.
  const bool had_task = task != nullptr;
  if (task) {
    card.trace_id = task->trace_id;
    card.task_id = task->task_id;
    // Written before fail_active_task, which hands out the task's record; the text is copied
    // because the card takes the original further down.
    task->final_text = text;
    task->llm_provider = std::string(kFallbackProvider);
    task->organize_end_at = now_rfc3339_millis();
  }
  if (std::optional<TaskRecord> record = state.coordinator.fail_active_task(code)) {
    fail_task(state, code, message, std::move(*record));
  } else {
    // With no active task there is no record to fail, so notice, idle event and status are issued
    // directly, and last_task_result stays as it was.
    emit_error_notice(*state.app, code, message);
    emit_task_state_changed(*state.app, "idle", "", std::nullopt, std::nullopt);
    set_status_idle_with_error(state.app_status, code, message);
  }
  if (had_task && !state.preferences->preferences_snapshot().save_history_text_enabled) {
    base::log_line(kHistoryTextOffLine);
  }
  card.text = std::move(text);
  show_text_result_card(state, std::move(card));
}

}  // namespace voxella::app::runtime
