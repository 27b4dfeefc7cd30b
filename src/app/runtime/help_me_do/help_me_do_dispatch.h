#pragma once
// The end of an ask recording: its final transcript is routed by the local rules, the desktop
// context it points at (the selection or the clipboard) is captured, a HelpMeDo task is created
// with that context, the voice task ends, and exactly one execution starts: the hand-off to the
// agent card under a takeover watchdog, a local answer, or the proxy request.
//
// Promises:
// - dispatch_help_me_do runs to its end on the command loop and never yields; the selection copy
//   inside it blocks the loop for its pauses. Failures become events and the voice task's failure
//   path, never a return value.
// - The voice task always ends here: "help_me_do_dispatched", or failed with ERR_HMD_NO_MATERIAL
//   (then no HelpMeDo task exists).
// - The stored clipboard baseline is taken out on every run, so it serves one dispatch at most.
// - The spawned jobs hold no pointer into the runtime state: the watchdog shares only the task
//   list, the local answer and the proxy request only the channel sender.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"
#include "base/runtime/clock.h"
#include "core/assistant/help_me_do_client.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/assistant/intent_router.h"

namespace voxella::app::runtime {

struct RuntimeState;

inline constexpr std::string_view kNoMaterialCode = "ERR_HMD_NO_MATERIAL";
inline constexpr std::string_view kNoMaterialMessage = "selected text was not captured; please reselect and retry";
inline constexpr std::string_view kAgentTimeoutCode = "ERR_AGENT_TIMEOUT";
inline constexpr std::string_view kAgentNotEngagedMessage = "Agent 未接手任务";
inline constexpr std::string_view kAgentRunTimeoutMessage = "Agent 运行超时";
inline constexpr std::string_view kMissingMaterialReply =
    "Required material was not captured. Please provide the relevant text, image, file, or code.";
inline constexpr std::string_view kDispatchedOutcome = "help_me_do_dispatched";
inline constexpr std::string_view kLocalPlaceholderModel = "unimplemented_capability";
// A handed-off task must be acknowledged by the card within the first, and end within the second.
inline constexpr auto kTakeoverAckWindow = std::chrono::seconds{60};
inline constexpr auto kTakeoverRunCap = std::chrono::seconds{300};
// A context block keeps at most this many characters of its item.
inline constexpr std::size_t kContextBlockChars = 10000;

// Turns the final transcript of a help_me_do recording into a HelpMeDo task and starts its
// execution; the voice task ends either way.
void dispatch_help_me_do(RuntimeState& state, std::string_view transcript);

// Whether the plan works on the user's selection: its primary material is the selection and its
// intent is translate, summarize, explain or generate_text.
bool is_selected_text_operation(const core::IntentPlan& plan);

// Starts the execution the plan's path names for the created task; `job` carries the task's ids,
// instruction, context and base text. `backend` is where the proxy request goes (empty: the
// process's backend).
void start_help_me_do_execution(RuntimeState& state, const core::IntentPlan& plan, core::HelpMeDoJob job,
                                core::HelpMeDoBackend backend = {});

// The local answer of a plan on a local path: its clarification reply when it needs one, else its
// placeholder reply, else the missing-material reply.
std::string local_help_me_do_reply(const core::IntentPlan& plan);

// Guards one handed-off task: 60 s after the hand-off it fails the task when the card has not
// acknowledged it; 300 s after, when it is still running. A task that has ended is left alone.
boost::asio::awaitable<void> watch_agent_takeover(std::string task_id, std::shared_ptr<core::HelpMeDoTaskManager> tasks,
                                                  base::Clock::time_point handed_off = base::Clock::now());

// Fails the task with ERR_AGENT_TIMEOUT and the message and broadcasts it, unless it has stopped
// running meanwhile; no worker event.
void fail_agent_takeover(core::HelpMeDoTaskManager& tasks, std::string_view task_id, std::string_view message);

// Sends the local answer as HelpMeDoCompleted, waiting for room; dropped when the channel closed.
boost::asio::awaitable<void> run_local_placeholder(std::string trace_id, std::string task_id, std::string reply,
                                                   RuntimeSender sender);

}  // namespace voxella::app::runtime
