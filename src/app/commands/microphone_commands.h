#pragma once
// The commands of the microphone level probe: start answers the new probe's id at once (the
// probe opens its device on its own thread and reports through its events), stop answers null.

#include "app/commands/command_call.h"

namespace voxella::app::commands {

boost::asio::awaitable<Answer> start_microphone_level_probe(Call& call);
boost::asio::awaitable<Answer> stop_microphone_level_probe(Call& call);

}  // namespace voxella::app::commands
