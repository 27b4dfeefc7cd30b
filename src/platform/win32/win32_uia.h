#pragma once
// The UI Automation port on Win32: IUIAutomation (the CUIAutomation class), the focused
// IUIAutomationElement, its text patterns (IUIAutomationTextPattern2, IUIAutomationTextPattern)
// with their IUIAutomationTextRange objects, and its IUIAutomationValuePattern. Each port object
// owns one COM interface and releases it when destroyed; a failed call comes back as its HRESULT.
// The client interfaces' declarations come from newer mingw-w64 headers than the toolchain's
// (scripts/win_deps.sh fetches them).

#include "platform/os/uia_port.h"

namespace voxella::platform::win32 {

class Win32Uia final : public os::UiaPort {
 public:
  os::OsResult<std::unique_ptr<os::UiaAutomation>> create_automation() override;
};

}  // namespace voxella::platform::win32
