#pragma once
// The instance port of the simulated desktop, between real processes of this machine: the guard
// is an flock'd lock file and the channel a Unix socket, both in a 0700 folder of the program's
// data folder. A connecting peer of another user is refused (SO_PEERCRED), as is a listener of
// another user; each message is a 4-byte little-endian length and that many bytes, answered by
// one acknowledgement byte.

#include <filesystem>
#include <memory>

#include "platform/os/instance_port.h"

namespace voxella::platform::sim {

// The folder, inside `data_folder`, that holds the lock file and the socket.
std::filesystem::path instance_folder(const std::filesystem::path& data_folder);

std::unique_ptr<os::InstancePort> make_sim_instances(const std::filesystem::path& data_folder);

}  // namespace voxella::platform::sim
