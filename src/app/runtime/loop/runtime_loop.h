#pragma once
// run_loop: the command loop, the one task that owns the runtime state and the only receiver of
// the runtime channel.
//
// Promises:
// - Commands are handled one at a time, in arrival order; each handler is awaited to its end
//   (post-roll waits, UI Automation reads) before the next command is taken, and commands that
//   arrive meanwhile wait in the channel.
// - Every command taken is logged with its kind label; a command of a task that is no longer
//   active, or in the wrong state, is dropped with its own line and changes nothing.
// - A handler that throws ends only that command: the loop writes
//   "[runtime] command handler failed: {label}: {what}" and takes the next one.
// - The loop returns only when the channel reports closed, which cannot happen while the state it
//   owns holds its own sending end.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "app/runtime/loop/runtime_vocabulary.h"

namespace voxella::app::runtime {

struct RuntimeState;

// Block capacity of the prewarmed microphone stream.
inline constexpr std::size_t kPrewarmBlockCapacity = 65536;
inline constexpr std::string_view kLoopStartedLine = "[runtime] command loop started";
inline constexpr std::string_view kChannelClosedLine = "[runtime] command channel closed";

// True exactly for the codes of a task that ends without an error notice (no speech, no usable
// microphone): "ERR_ASR_002", "ERR_ASR_004", "ERR_ASR_006", "ERR_AUD_001", "ERR_AUD_002".
bool is_silent_error_code(std::string_view code);

// Handles one command as the loop does, without its log line or its exception guard.
boost::asio::awaitable<void> dispatch_command(RuntimeState& state, RuntimeCommand command);

// The loop; spawn it once on the async runtime with the state the shell built.
boost::asio::awaitable<void> run_loop(std::unique_ptr<RuntimeState> state);

}  // namespace voxella::app::runtime
