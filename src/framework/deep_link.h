#pragma once
// The deep-link plugin: the program's URL schemes registered as per-user protocol handlers, so a
// sign-in callback link starts (or reaches) the program with the link as its argument.

#include <string>
#include <vector>

#include "base/result.h"
#include "main/application_context.h"
#include "platform/os/process_port.h"
#include "platform/os/registry_port.h"

namespace voxella::framework {

// The schemes of the deep-link plugin's desktop settings, in their order.
std::vector<std::string> deep_link_schemes(const main::ApplicationContext& context);

// Registers each scheme under HKCU\Software\Classes: "URL:<scheme> Protocol", an empty
// "URL Protocol" value and shell\open\command = "\"<exe>\" \"%1\"". The first failure stops and
// is answered.
base::Result<void> register_all_deep_links(platform::os::RegistryPort& registry, platform::os::ProcessPort& processes,
                                           const std::vector<std::string>& schemes);

}  // namespace voxella::framework
