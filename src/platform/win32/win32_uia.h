#pragma once
// The UI Automation port on Win32. The cross toolchain's headers declare none of the UI
// Automation client interfaces, so this build can only ask COM whether the automation class is
// there: the class's absence comes back as COM's own error, and a present class as
// E_NOINTERFACE, since no element can be read through it. The program's readers treat both as
// "no context", as they do any UI Automation failure.

#include "platform/os/uia_port.h"

namespace voxella::platform::win32 {

class Win32Uia final : public os::UiaPort {
 public:
  os::OsResult<std::unique_ptr<os::UiaAutomation>> create_automation() override;
};

}  // namespace voxella::platform::win32
