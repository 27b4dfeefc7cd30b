#include "app/runtime/cancellation.h"

#include <utility>

#include "app/runtime/runtime_state.h"

namespace voxella::app::runtime {

void cancel_active_task(RuntimeState& state) {
  // Released, not stopped: nothing waits for its streaming task, so its transcript is never sent.
  if (std::optional<RecordingSession> recording = std::exchange(state.recording, std::nullopt)) {
    if (recording->stop_flag) recording->stop_flag->store(true);
  }
  stop_audio_ducking(state);
  abort_task_timers(state);
}

}  // namespace voxella::app::runtime
