#pragma once
// Pieces the program's low-level hook threads share: installing and removing the hook, naming
// the thread and telling key events from the other messages a keyboard hook sees.

#include <string_view>

#include "platform/os/input_port.h"

namespace voxella::platform::windows {

// Installs a low-level keyboard hook running `proc` and writes `installed_line`; when it cannot
// be installed, writes `failed_line` ("{}": the system's text) and gives 0. Real-time lines.
os::Hhook install_keyboard_hook(os::InputPort& input, os::KeyboardHookProc proc, std::string_view failed_line,
                                std::string_view installed_line);
// Removes `hook` when set (a failure is ignored) and clears it.
void remove_hook(os::InputPort& input, os::Hhook& hook);

// Names the calling thread where the OS keeps thread names (Linux keeps 15 characters).
void name_current_thread(std::string_view name);

// WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP.
inline bool is_key_event(os::WParam message) {
  return message == os::kWmKeyDown || message == os::kWmKeyUp || message == os::kWmSysKeyDown ||
         message == os::kWmSysKeyUp;
}

inline bool is_key_down(os::WParam message) { return message == os::kWmKeyDown || message == os::kWmSysKeyDown; }

}  // namespace voxella::platform::windows
