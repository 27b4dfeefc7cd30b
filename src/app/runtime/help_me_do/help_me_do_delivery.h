#pragma once
// Delivery of a HelpMeDo outcome the runtime reports on: the task list's upsert event, and the
// fallback text of a failed request, delivered the way an answer would be — pasted into the window
// the task was started from while it is still in front and the text is short, otherwise shown in
// the result card (which may replace the selection a selected-text task was started on). Runs on
// the command loop's task.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "core/assistant/help_me_do_task_manager.h"

namespace voxella::app::runtime {

struct RuntimeState;

// A fallback text longer than this always goes to the result card.
inline constexpr std::size_t kHelpMeDoDirectPasteMaxChars = 300;
inline constexpr std::string_view kHelpMeDoFailedOutcome = "help_me_do_failed_fallback";

// Broadcasts "help_me_do_task_upsert" with the task's view and the list's current counters; a
// refused emit is logged.
void emit_help_me_do_task_upsert(RuntimeState& state, const core::HelpMeDoTask& task);

// Records the failure in the task list, then delivers its fallback text.
boost::asio::awaitable<void> handle_help_me_do_failed(RuntimeState& state, worker::HelpMeDoFailed failed);

}  // namespace voxella::app::runtime
