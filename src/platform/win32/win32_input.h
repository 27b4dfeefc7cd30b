#pragma once
// The input port on Win32: WH_KEYBOARD_LL / WH_MOUSE_LL hooks, the thread message loop, thread
// timers, GetAsyncKeyState and SendInput. A hook procedure is a noexcept shell around the
// program's procedure: an exception is logged and the event passed on, never thrown into the OS.

#include <windows.h>

#include "platform/os/input_port.h"

namespace voxella::platform::win32 {

class Win32Input final : public os::InputPort {
 public:
  // Low-level hooks carry no user data, so each installed hook takes one of a fixed set of
  // trampolines; this many hooks of each kind may be installed at once in the process.
  static constexpr int kHookSlots = 16;

  os::OsResult<os::Hhook> set_keyboard_hook(os::KeyboardHookProc proc) override;
  os::OsResult<os::Hhook> set_mouse_hook(os::MouseHookProc proc) override;
  os::OsStatus unhook_windows_hook_ex(os::Hhook hook) override;
  // Passes the event on with the real lParam of the call in progress on this thread (the port's
  // procedures see the event as a struct, not as the pointer the next hook needs).
  os::LResult call_next_hook_ex(os::Hhook hook, int code, os::WParam message, os::LParam lparam) override;

  int get_message(os::Msg& msg) override;
  os::OsStatus post_thread_message(os::ThreadId thread, std::uint32_t message, os::WParam wparam,
                                   os::LParam lparam) override;
  os::OsResult<os::TimerId> set_timer(os::TimerId id, std::uint32_t elapse_ms) override;
  os::OsStatus kill_timer(os::TimerId id) override;
  os::ThreadId get_current_thread_id() override;

  std::uint16_t get_async_key_state(int vk) override;
  std::uint32_t send_input(std::span<const os::Input> inputs) override;
};

}  // namespace voxella::platform::win32
