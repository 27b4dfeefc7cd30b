#pragma once
// The long press: a transcript of 80 characters or more is organised by the rewrite service, and
// an answer shaped as a card is shown in the result card as the pending insert instead of being
// pasted. Both run on the command loop's task.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/runtime/loop/task_coordinator.h"
#include "app/runtime/loop/task_types.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr std::string_view kLongOrganizeOutcome = "long_organize_result_card";

// The window a long press is routed by: the task's target, else the unknown application.
FocusSnapshot long_press_focus(const RuntimeState& state);

// Prepares the transcript like the short path (caret context for the later de-duplication, the
// dictionary aliases, the rule engine) and spawns the long-organize worker; the task stays
// Organizing until its answer comes back.
boost::asio::awaitable<void> run_long_press_path(RuntimeState& state, std::string text, AppRoute route);

// Ends the task with its organised card as the pending insert shown in the result card. A blank
// body shows no card: the transcript as recognised is delivered instead, so the task never stays
// behind in Injecting.
boost::asio::awaitable<void> show_long_organize_card(RuntimeState& state, action::ShowResultCard card);

}  // namespace voxella::app::runtime
