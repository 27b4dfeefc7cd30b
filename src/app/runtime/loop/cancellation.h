#pragma once
// Ending a task outside the normal insertion road: the clean-up after a cancel, and the failed
// translation whose text is still offered in the result card. Both run on the command loop's task.

#include <string>
#include <string_view>

namespace voxella::app::runtime {

struct RuntimeState;

// What is still running for a task the coordinator already cancelled: the recording is told to
// stop at once (no post-roll, its recognition neither awaited nor reported), ducked audio comes
// back and the task timers are aborted. Never suspends; tolerates no task and no recording.
void cancel_active_task(RuntimeState& state);

// A translation that could not be made: the task fails with `code` (notice, status, error log),
// and its untranslated text, kept as written, waits in the result card as the pending insert.
void handle_translation_failed(RuntimeState& state, std::string text, std::string_view code, std::string_view message);

}  // namespace voxella::app::runtime
