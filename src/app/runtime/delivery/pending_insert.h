#pragma once
// What the command loop does with the one text waiting for explicit insertion: the primary key
// pressed in the window it was meant for, the result card's Insert button, the agent card priming
// the store with an answer, and the card's dismissal. Resuming or dismissing the text also drops
// the result card that showed it and that card task's replace guard, so a later replace request
// for it finds nothing. All run on the loop's task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "app/runtime/delivery/waiting_insert.h"
#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::runtime {

struct RuntimeState;

// How long the focus is given to settle after the target was brought back to the front.
inline constexpr auto kResumeFocusSettle = std::chrono::milliseconds{200};
inline constexpr std::string_view kResumeInjectFailedOutcome = "resume_inject_failed_copied";

// The main key with no task active: true when the pending text was meant for the window in
// front and was taken up (the key's release then does nothing).
boost::asio::awaitable<bool> resume_pending_insert_for_foreground(RuntimeState& state);
boost::asio::awaitable<void> resume_insert(RuntimeState& state);
boost::asio::awaitable<void> prepare_agent_insert(RuntimeState& state, user::PrepareAgentInsert prepare);
boost::asio::awaitable<void> dismiss_pending_insert(RuntimeState& state);

// The recurring steps, shared with the selection replace.
// Clears the store's guard and moves its pending insert out; the store is empty afterwards.
std::optional<PendingInsert> take_pending_insert(RuntimeState& state);
// Drops the pending result card and, when it names a HelpMeDo task, that task's replace guard.
void release_result_card(RuntimeState& state);
// "waiting_insert_changed" with nothing pending.
void report_no_pending(RuntimeState& state);

}  // namespace voxella::app::runtime
