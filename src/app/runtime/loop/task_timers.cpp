/*
 * Delays a recording's commands and starts audio ducking once its delay is over. An arm function
 * wraps a trace id in a command, and spawn_timer makes a runtime task of it that sleeps and then
 * posts the command back to the loop. The trace id ties a late command to its recording, so
 * start_deferred_audio_ducking compares it with the active task before it touches the audio
 * service.
 */
#include "app/runtime/loop/task_timers.h"

#include <utility>

#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/runtime/clock.h"

namespace voxella::app::runtime {
namespace {

constexpr std::string_view kDuckingSkippedLine =
    "[runtime] audio ducking delayed start skipped: recording ended or trace mismatch ({})";
constexpr std::string_view kDuckingPreferenceOffLine =
    "[runtime] audio ducking delayed start skipped: preference disabled";
constexpr std::string_view kDuckingPoisonedLine =
    "[runtime] audio_ducking_handle lock poisoned: {}; skip delayed start";
constexpr std::string_view kDuckingStartedLine = "[runtime] audio ducking started";

base::TaskHandle<void> spawn_timer(RuntimeState& state, std::chrono::nanoseconds delay, RuntimeCommand command) {
  return state.spawn_task(run_task_timer(delay, std::move(command), state.command_sender));
}

// Takes a due time, not a delay, because a coroutine body may start late. Armed at 0 ms for 500 ms
// and first run at 30 ms, it still sends at 500 ms, not at 530.
boost::asio::awaitable<void> send_at(base::Clock::time_point due, RuntimeCommand command, RuntimeSender sender) {
  co_await base::sleep_until(due);
  // A closed channel means the loop is gone; there is nobody left to tell.
  (void)co_await sender.send(std::move(command));
}

}  // namespace

// Not a coroutine: the delay counts from the call, not from when a busy runtime first runs the task.
boost::asio::awaitable<void> run_task_timer(std::chrono::nanoseconds delay, RuntimeCommand command,
                                            RuntimeSender sender) {
  return send_at(base::Clock::now() + delay, std::move(command), std::move(sender));
}

void arm_start_hold_timer(RuntimeState& state, std::string trace_id) {
  state.start_hold_timer =
      spawn_timer(state, kStartHoldDelay, internal::StartHoldThresholdElapsed{std::move(trace_id)});
}

void arm_third_key_hold_timer(RuntimeState& state, std::string trace_id) {
  state.third_key_hold_timer =
      spawn_timer(state, kThirdKeyHoldDelay, internal::ThirdKeyHoldThresholdElapsed{std::move(trace_id)});
}

void arm_recording_timeout_timer(RuntimeState& state, std::string trace_id) {
  state.recording_timeout_timer =
      spawn_timer(state, kRecordingTimeout, internal::RecordingTimeout{std::move(trace_id)});
}

// The handle is dropped, so a recording that stops within the delay is caught by the checks in
// start_deferred_audio_ducking.
void arm_ducking_delay_timer(RuntimeState& state, std::string trace_id) {
  (void)spawn_timer(state, kDuckingDelay, internal::EnableAudioDuckingDeferred{std::move(trace_id)});
}

void start_deferred_audio_ducking(RuntimeState& state, std::string trace_id) {
  const ActiveTask* task = state.coordinator.task();
  // The session test matters: stop_recording empties state.recording before it restores the audio,
  // so a command that arrives later cannot mute again.
  const bool still_recording = task && task->trace_id == trace_id &&
                               (task->state() == TaskState::Recording || task->state() == TaskState::Transcribing) &&
                               state.recording.has_value();
  if (!still_recording) {
    base::log_linef(fmt::runtime(kDuckingSkippedLine), trace_id);
    return;
  }
  // Read again, as the preference may have changed since the timer was armed.
  if (!state.preferences->preferences_snapshot().mute_during_recording_enabled) {
    base::log_line(kDuckingPreferenceOffLine);
    return;
  }
  auto slot = state.ducking->lock();
  if (!slot) {
    base::log_linef(fmt::runtime(kDuckingPoisonedLine), slot.error());
    return;
  }
  // A handle in the slot means ducking already runs; a second start would overwrite it.
  if (**slot) return;
  // Started while the lock is held: the quit path either finds this handle or none.
  **slot = state.audio->start_audio_ducking();
  base::log_line(kDuckingStartedLine);
}

}  // namespace voxella::app::runtime
