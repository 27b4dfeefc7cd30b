#pragma once
// The instance port on Windows: the guard is the named mutex "Local\<name>" (one per logon
// session), the channel the named pipe "\\.\pipe\<name>" that only the guard's holder creates
// (as the pipe's first instance), with a DACL that admits the current user only and remote
// clients rejected. A later instance talks only to a pipe served by a process of its own user.

#include <memory>

#include "platform/os/instance_port.h"

namespace voxella::platform::win32 {

std::unique_ptr<os::InstancePort> make_win32_instances();

}  // namespace voxella::platform::win32
