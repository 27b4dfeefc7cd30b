#pragma once
// The commands that steer the runtime's task. Each turns its call into exactly one runtime
// command and puts it into the runtime channel, waiting while the channel is full; it answers
// null once the value is queued, never waiting for the runtime to act. The runtime reports what
// it did through its own events.

#include <optional>
#include <string_view>

#include "app/commands/command_call.h"
#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::commands {

boost::asio::awaitable<Answer> resume_insert(Call& call);
boost::asio::awaitable<Answer> replace_selection(Call& call);
boost::asio::awaitable<Answer> prepare_agent_insert(Call& call);
boost::asio::awaitable<Answer> agent_card_followup_capture(Call& call);
boost::asio::awaitable<Answer> dismiss_pending_insert(Call& call);
boost::asio::awaitable<Answer> notify_result_card_ready(Call& call);
boost::asio::awaitable<Answer> notify_result_card_closed(Call& call);

// The follow-up key action as a runtime command: cancel wins over stop, stop over start; the
// role is "speak" or "translate" exactly, anything else asks.
runtime::RuntimeCommand followup_command(bool start, std::optional<bool> cancel, std::string_view intent);

}  // namespace voxella::app::commands
