#pragma once
// Ending a task outside the normal insertion road: the clean-up after a cancel, and the failed
// translation whose text is still offered in the result card. Both run on the command loop's task.

#include <string>

namespace voxella::app::runtime {

struct RuntimeState;

// What is still running for a task the coordinator already cancelled: the recording is told to
// stop at once (no post-roll, its recognition neither awaited nor reported), ducked audio comes
// back and the task timers are aborted. Never suspends; tolerates no task and no recording.
void cancel_active_task(RuntimeState& state);

}  // namespace voxella::app::runtime
