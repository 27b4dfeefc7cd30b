#pragma once
// The answer of a HelpMeDo task produced in the core (a local answer or the proxy's) is stored in
// the task and delivered: pasted into the window that was in front when the recording started,
// or shown in the result card.
//
// Promises:
// - Runs on the command loop and waits for the paste or the card it starts.
// - Holds no task-list lock across calls; every step reads the task afresh, so a cancel or clear
//   from a command between two steps decides the outcome: a task gone drops the answer without an
//   event, a cancelled one gets its upsert and nothing is shown.
// - An answer about the user's selection is never pasted and never kept in full: only its length
//   is stored, and it goes to the card with the selection's replace guard.
// - A failed paste never loses the answer: it goes to the card and the task stays unread.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::runtime {

struct RuntimeState;

// An answer of more characters than this always goes to the card.
inline constexpr std::size_t kHelpMeDoCardThresholdChars = 300;
inline constexpr std::string_view kHelpMeDoCompletedOutcome = "help_me_do_completed";

boost::asio::awaitable<void> handle_help_me_do_completed(RuntimeState& state, worker::HelpMeDoCompleted done);

}  // namespace voxella::app::runtime
