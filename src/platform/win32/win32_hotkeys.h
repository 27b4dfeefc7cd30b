#pragma once
// The hotkey port on Win32: RegisterHotKey / UnregisterHotKey with no window, so WM_HOTKEY goes
// to the registering thread's queue.

#include "platform/os/hotkey_port.h"

namespace voxella::platform::win32 {

class Win32Hotkeys final : public os::HotkeyPort {
 public:
  os::OsStatus register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) override;
  os::OsStatus unregister_hot_key(int id) override;
};

}  // namespace voxella::platform::win32
