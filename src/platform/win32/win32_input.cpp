/*
 * Connects low-level hooks, thread messages, timers and synthetic input to the port's types.
 * Installing a hook claims a slot in a process-wide table and gives Windows the trampoline
 * compiled for that slot; each event then goes from trampoline to run_slot to the stored
 * procedure. A mutex guards the tables, while a thread-local keeps the event's original pointer
 * for call_next_hook_ex. The installing thread must keep retrieving messages, because Windows
 * delivers low-level hook events through its message loop.
 */
#include "platform/win32/win32_input.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

constexpr std::string_view kHookThrewLine = "[win32] hook procedure threw: {}";

// A null hook marks the slot as free. Only the procedure matching the slot's table is filled in.
struct HookSlot {
  HHOOK hook = nullptr;
  os::KeyboardHookProc keyboard;
  os::MouseHookProc mouse;
};

// Guards both tables, for installing, unhooking and the copy made on each event.
std::mutex g_slots_mutex;
std::array<HookSlot, Win32Input::kHookSlots> g_keyboard_slots;
std::array<HookSlot, Win32Input::kHookSlots> g_mouse_slots;

// The lParam of the hook call running on this thread, for call_next_hook_ex.
thread_local LPARAM t_current_lparam = 0;

os::KbdLlHookStruct to_port(const KBDLLHOOKSTRUCT& e) {
  return os::KbdLlHookStruct{e.vkCode, e.scanCode, e.flags, e.time, static_cast<std::uint64_t>(e.dwExtraInfo)};
}

os::MsllHookStruct to_port(const MSLLHOOKSTRUCT& e) {
  return os::MsllHookStruct{{e.pt.x, e.pt.y}, e.mouseData, e.flags, e.time, static_cast<std::uint64_t>(e.dwExtraInfo)};
}

// Runs one slot's procedure. The slot is copied under the lock so an unhook on another thread
// cannot destroy the procedure while it runs.
template <bool Keyboard>
LRESULT run_slot(std::size_t index, int code, WPARAM wparam, LPARAM lparam) noexcept {
  HookSlot slot;
  {
    std::lock_guard lock(g_slots_mutex);
    slot = Keyboard ? g_keyboard_slots[index] : g_mouse_slots[index];
  }
  // Windows requires a negative code to be passed on unprocessed. An empty slot means the hook was
  // removed before this event took the lock.
  if (code < 0 || slot.hook == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
  // The previous value is kept and restored, so a hook call nested inside another on this thread
  // leaves the outer one with its own pointer.
  const LPARAM outer = std::exchange(t_current_lparam, lparam);
  LRESULT result = 0;
  try {
    if constexpr (Keyboard) {
      result = static_cast<LRESULT>(slot.keyboard(code, wparam, to_port(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam))));
    } else {
      result = static_cast<LRESULT>(slot.mouse(code, wparam, to_port(*reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam))));
    }
  } catch (const std::exception& e) {
    base::log_linef(fmt::runtime(kHookThrewLine), e.what());
    // After an exception the event still reaches the next hook, so a failing procedure does not
    // swallow input.
    result = CallNextHookEx(nullptr, code, wparam, lparam);
  } catch (...) {
    base::log_linef(fmt::runtime(kHookThrewLine), "unknown exception");
    result = CallNextHookEx(nullptr, code, wparam, lparam);
  }
  t_current_lparam = outer;
  return result;
}

// The slot index is part of the function's type, so each slot has a distinct address to give
// Windows, and the address alone tells which slot was called.
template <bool Keyboard, std::size_t Index>
LRESULT CALLBACK trampoline(int code, WPARAM wparam, LPARAM lparam) noexcept {
  return run_slot<Keyboard>(Index, code, wparam, lparam);
}

template <bool Keyboard, std::size_t... Index>
constexpr std::array<HOOKPROC, sizeof...(Index)> make_trampolines(std::index_sequence<Index...>) {
  return {&trampoline<Keyboard, Index>...};
}

constexpr auto kKeyboardTrampolines = make_trampolines<true>(std::make_index_sequence<Win32Input::kHookSlots>{});
constexpr auto kMouseTrampolines = make_trampolines<false>(std::make_index_sequence<Win32Input::kHookSlots>{});

// Claims a free slot, installs the hook through its trampoline and fills the slot.
template <bool Keyboard, class Proc>
os::OsResult<os::Hhook> install(Proc proc) {
  auto& slots = Keyboard ? g_keyboard_slots : g_mouse_slots;
  const auto& trampolines = Keyboard ? kKeyboardTrampolines : kMouseTrampolines;
  // Held over the search, the install and the fill, so two installers cannot claim one slot and
  // run_slot cannot see one half filled.
  std::lock_guard lock(g_slots_mutex);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].hook != nullptr) continue;
    HHOOK hook = SetWindowsHookExW(Keyboard ? WH_KEYBOARD_LL : WH_MOUSE_LL, trampolines[i], GetModuleHandleW(nullptr), 0);
    // The slot has not been touched yet, so it stays free after a failed install.
    if (hook == nullptr) return os::os_error(last_error());
    slots[i].hook = hook;
    if constexpr (Keyboard) slots[i].keyboard = std::move(proc);
    else slots[i].mouse = std::move(proc);
    return from_handle(hook);
  }
  // Reached only when all slots of this kind are taken.
  return os::os_error(ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace

os::OsResult<os::Hhook> Win32Input::set_keyboard_hook(os::KeyboardHookProc proc) { return install<true>(std::move(proc)); }

os::OsResult<os::Hhook> Win32Input::set_mouse_hook(os::MouseHookProc proc) { return install<false>(std::move(proc)); }

os::OsStatus Win32Input::unhook_windows_hook_ex(os::Hhook hook) {
  HHOOK handle = to_handle<HHOOK>(hook);
  // Unhooking comes first: if it fails, the slot keeps its procedure and the hook goes on working.
  if (!UnhookWindowsHookEx(handle)) return os::os_error(last_error());
  std::lock_guard lock(g_slots_mutex);
  for (auto* slots : {&g_keyboard_slots, &g_mouse_slots}) {
    for (auto& slot : *slots) {
      if (slot.hook == handle) slot = HookSlot{};
    }
  }
  return os::os_ok();
}

os::LResult Win32Input::call_next_hook_ex(os::Hhook, int code, os::WParam message, os::LParam lparam) {
  // Inside a hook procedure the saved pointer wins; the argument counts only when no hook call is
  // running on this thread.
  const LPARAM real = t_current_lparam != 0 ? t_current_lparam : static_cast<LPARAM>(lparam);
  return static_cast<os::LResult>(CallNextHookEx(nullptr, code, static_cast<WPARAM>(message), real));
}

int Win32Input::get_message(os::Msg& msg) {
  // Zeroed so that a failed GetMessageW hands back an empty message.
  MSG native{};
  const BOOL got = GetMessageW(&native, nullptr, 0, 0);
  // Messages without a window, such as thread timers and posted thread messages, are not
  // dispatched; the caller handles them from msg.
  if (got > 0 && native.hwnd != nullptr) {
    // Windows of this thread (none on a hook thread, but a caller may own some) still work.
    TranslateMessage(&native);
    DispatchMessageW(&native);
  }
  msg.hwnd = from_handle(native.hwnd);
  msg.message = native.message;
  msg.wparam = static_cast<os::WParam>(native.wParam);
  msg.lparam = static_cast<os::LParam>(native.lParam);
  msg.time = native.time;
  // Positive for a message, 0 for WM_QUIT and -1 for failure, so a loop must test for more than
  // non-zero.
  return got;
}

os::OsStatus Win32Input::post_thread_message(os::ThreadId thread, std::uint32_t message, os::WParam wparam,
                                             os::LParam lparam) {
  // This fails if the target thread has no message queue yet; a thread gets one on its first
  // message call.
  if (!PostThreadMessageW(thread, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam))) {
    return os::os_error(last_error());
  }
  return os::os_ok();
}

os::OsResult<os::TimerId> Win32Input::set_timer(os::TimerId id, std::uint32_t elapse_ms) {
  // With no window, an id that matches no existing timer is ignored and Windows picks a new one,
  // so kill_timer needs the returned id.
  const UINT_PTR timer = SetTimer(nullptr, static_cast<UINT_PTR>(id), elapse_ms, nullptr);
  if (timer == 0) return os::os_error(last_error());
  return static_cast<os::TimerId>(timer);
}

os::OsStatus Win32Input::kill_timer(os::TimerId id) {
  if (!KillTimer(nullptr, static_cast<UINT_PTR>(id))) return os::os_error(last_error());
  return os::os_ok();
}

os::ThreadId Win32Input::get_current_thread_id() { return GetCurrentThreadId(); }

// The cast keeps the bit pattern: 0x8000 is set while the key is down.
std::uint16_t Win32Input::get_async_key_state(int vk) { return static_cast<std::uint16_t>(GetAsyncKeyState(vk)); }

std::uint32_t Win32Input::send_input(std::span<const os::Input> inputs) {
  std::vector<INPUT> native(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    // Any type other than keyboard is sent as mouse input.
    if (in.type == os::kInputKeyboard) {
      native[i].type = INPUT_KEYBOARD;
      native[i].ki = KEYBDINPUT{in.ki.vk, in.ki.scan, in.ki.flags, in.ki.time, static_cast<ULONG_PTR>(in.ki.extra_info)};
    } else {
      native[i].type = INPUT_MOUSE;
      native[i].mi = MOUSEINPUT{in.mi.dx, in.mi.dy, in.mi.mouse_data, in.mi.flags, in.mi.time,
                                static_cast<ULONG_PTR>(in.mi.extra_info)};
    }
  }
  // Returns how many events were inserted, which can be fewer than were passed in.
  return SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT));
}

}  // namespace voxella::platform::win32
