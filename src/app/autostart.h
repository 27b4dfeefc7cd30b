#pragma once
// The per-user launch-at-login entry: the string value "VOXELLA" under the current user's Run key,
// whose data starts the program with --autostart (main window hidden), the two start-up repairs
// of that entry, and the login launch itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "platform/os/process_port.h"
#include "platform/os/registry_port.h"

namespace voxella::app {

// The launch flag the Run entry carries, compared exactly with each argument.
inline constexpr std::string_view kAutostartFlag = "--autostart";

// The entry's data: nothing when the key or the value is missing, its text when it is a string,
// an error for any other failure (a value that is not a string among them).
base::Result<std::optional<std::string>> read_autostart_value(platform::os::RegistryPort& registry);
// Sets the value to `text`, creating the key when missing.
base::Result<void> write_autostart_value(platform::os::RegistryPort& registry, std::string_view text);
// The data the entry should hold for the running executable: "\"<exe>\" --autostart".
base::Result<std::string> desired_autostart_command(platform::os::ProcessPort& processes);

// True when the value exists, whatever its data; false when the key or the value is missing, and
// false after logging any other registry error.
bool autostart_enabled(platform::os::RegistryPort& registry);
// Writes the value as "\"<executable>\" --autostart" (the key is created when missing).
base::Result<void> enable_autostart(platform::os::RegistryPort& registry, platform::os::ProcessPort& processes);
// Deletes the value; a missing key or value is success.
base::Result<void> disable_autostart(platform::os::RegistryPort& registry);

// Bootstrap, first step: an entry left under the earlier product's name becomes "VOXELLA" (unless
// one exists) and is removed. Only logs.
void migrate_legacy_autostart(platform::os::RegistryPort& registry, platform::os::ProcessPort& processes);
// Bootstrap, second step: an existing entry whose data differs from the desired one is rewritten;
// a missing entry stays missing. Only logs.
void upgrade_autostart_entry(platform::os::RegistryPort& registry, platform::os::ProcessPort& processes);

// Setup hook, first step: a launch with --autostart hides the main window, so a login start
// stays in the tray. `arguments` are the process's arguments after the program path.
void apply_autostart_launch(framework::App& app, const std::vector<std::string>& arguments);

}  // namespace voxella::app
