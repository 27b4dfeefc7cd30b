/*
 * Registers and removes hotkeys for the calling thread. Without a window, Windows ties each id to
 * the registering thread, so unregistering must happen on that same thread.
 */
#include "platform/win32/win32_hotkeys.h"

#include <windows.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {

os::OsStatus Win32Hotkeys::register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) {
  if (!RegisterHotKey(nullptr, id, modifiers, vk)) return os::os_error(last_error());
  return os::os_ok();
}

os::OsStatus Win32Hotkeys::unregister_hot_key(int id) {
  if (!UnregisterHotKey(nullptr, id)) return os::os_error(last_error());
  return os::os_ok();
}

}  // namespace voxella::platform::win32
