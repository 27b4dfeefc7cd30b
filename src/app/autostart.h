#pragma once
// The per-user launch-at-login entry: the string value "VOXELLA" under the current user's Run key,
// whose data starts the program with --autostart (main window hidden).

#include <string>

#include "base/result.h"
#include "platform/os/process_port.h"
#include "platform/os/registry_port.h"

namespace voxella::app {

// True when the value exists, whatever its data; false when the key or the value is missing, and
// false after logging any other registry error.
bool autostart_enabled(platform::os::RegistryPort& registry);
// Writes the value as "\"<executable>\" --autostart" (the key is created when missing).
base::Result<void> enable_autostart(platform::os::RegistryPort& registry, platform::os::ProcessPort& processes);
// Deletes the value; a missing key or value is success.
base::Result<void> disable_autostart(platform::os::RegistryPort& registry);

}  // namespace voxella::app
