#pragma once
// The hotkey family: RegisterHotKey and UnregisterHotKey without a window. A registered chord's
// key-down is taken from the input stream (after the low-level hooks saw it) and posted as
// WM_HOTKEY to the thread that registered it; the focused window never gets it.

#include <cstdint>

#include "platform/os/input_port.h"
#include "platform/os/os_result.h"

namespace voxella::platform::os {

inline constexpr std::uint32_t kWmHotkey = 0x0312;

// RegisterHotKey modifiers.
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// WM_HOTKEY's lParam: the modifiers (without MOD_NOREPEAT) in the low word, the vk in the high.
constexpr std::uint32_t hotkey_modifiers(LParam lparam) { return static_cast<std::uint32_t>(lparam) & 0xFFFFu; }
constexpr std::uint32_t hotkey_vk(LParam lparam) { return (static_cast<std::uint32_t>(lparam) >> 16) & 0xFFFFu; }

class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  // RegisterHotKey(no window, id, modifiers, vk) for the calling thread. A chord that any thread
  // already holds fails with ERROR_HOTKEY_ALREADY_REGISTERED (1409).
  virtual OsStatus register_hot_key(int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
  // UnregisterHotKey(no window, id) of the calling thread; 1419 when it holds no such id.
  virtual OsStatus unregister_hot_key(int id) = 0;
};

}  // namespace voxella::platform::os
