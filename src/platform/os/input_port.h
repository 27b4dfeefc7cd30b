#pragma once
// The input family: low-level keyboard and mouse hooks, the thread message loop and thread
// timers, GetAsyncKeyState and SendInput. Shaped like the Win32 calls so that hook procedures,
// message loops and injected sequences stay in the program's own code and are tested here.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/os/os_result.h"

namespace voxella::platform::os {

using ThreadId = std::uint32_t;
using Hwnd = std::uint64_t;
using Hhook = std::uint64_t;
using TimerId = std::uint64_t;
using WParam = std::uint64_t;
using LParam = std::int64_t;
using LResult = std::int64_t;

inline constexpr Hwnd kNullHwnd = 0;

// Hook kinds and codes.
inline constexpr int kWhKeyboardLl = 13;
inline constexpr int kWhMouseLl = 14;
inline constexpr int kHcAction = 0;

// Window messages.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmXButtonDown = 0x020B;
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
inline constexpr std::uint32_t kWmUser = 0x0400;

// KBDLLHOOKSTRUCT.flags and MSLLHOOKSTRUCT.flags.
inline constexpr std::uint32_t kLlkhfExtended = 0x01;
inline constexpr std::uint32_t kLlkhfInjected = 0x10;
inline constexpr std::uint32_t kLlkhfAltDown = 0x20;
inline constexpr std::uint32_t kLlkhfUp = 0x80;
inline constexpr std::uint32_t kLlmhfInjected = 0x01;

// INPUT.type, KEYBDINPUT.dwFlags, MOUSEINPUT.dwFlags, X buttons.
inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;
inline constexpr std::uint32_t kKeyeventfExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyeventfKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyeventfUnicode = 0x0004;
inline constexpr std::uint32_t kKeyeventfScanCode = 0x0008;
inline constexpr std::uint32_t kMouseeventfMove = 0x0001;
inline constexpr std::uint32_t kMouseeventfLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseeventfLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseeventfRightDown = 0x0008;
inline constexpr std::uint32_t kMouseeventfRightUp = 0x0010;
inline constexpr std::uint32_t kMouseeventfMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseeventfMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseeventfXDown = 0x0080;
inline constexpr std::uint32_t kMouseeventfXUp = 0x0100;
inline constexpr std::uint16_t kXButton1 = 0x0001;
inline constexpr std::uint16_t kXButton2 = 0x0002;

// Virtual-key codes the program and the simulated desktop name.
inline constexpr std::uint8_t kVkBack = 0x08;
inline constexpr std::uint8_t kVkTab = 0x09;
inline constexpr std::uint8_t kVkClear = 0x0C;
inline constexpr std::uint8_t kVkReturn = 0x0D;
inline constexpr std::uint8_t kVkShift = 0x10;
inline constexpr std::uint8_t kVkControl = 0x11;
inline constexpr std::uint8_t kVkMenu = 0x12;
inline constexpr std::uint8_t kVkCapital = 0x14;
inline constexpr std::uint8_t kVkEscape = 0x1B;
inline constexpr std::uint8_t kVkSpace = 0x20;
inline constexpr std::uint8_t kVkPrior = 0x21;
inline constexpr std::uint8_t kVkNext = 0x22;
inline constexpr std::uint8_t kVkEnd = 0x23;
inline constexpr std::uint8_t kVkHome = 0x24;
inline constexpr std::uint8_t kVkLeft = 0x25;
inline constexpr std::uint8_t kVkUp = 0x26;
inline constexpr std::uint8_t kVkRight = 0x27;
inline constexpr std::uint8_t kVkDown = 0x28;
inline constexpr std::uint8_t kVkInsert = 0x2D;
inline constexpr std::uint8_t kVkDelete = 0x2E;
inline constexpr std::uint8_t kVkLWin = 0x5B;
inline constexpr std::uint8_t kVkRWin = 0x5C;
inline constexpr std::uint8_t kVkNumpad0 = 0x60;
inline constexpr std::uint8_t kVkF1 = 0x70;
inline constexpr std::uint8_t kVkF10 = 0x79;
inline constexpr std::uint8_t kVkF24 = 0x87;
inline constexpr std::uint8_t kVkLShift = 0xA0;
inline constexpr std::uint8_t kVkRShift = 0xA1;
inline constexpr std::uint8_t kVkLControl = 0xA2;
inline constexpr std::uint8_t kVkRControl = 0xA3;
inline constexpr std::uint8_t kVkLMenu = 0xA4;
inline constexpr std::uint8_t kVkRMenu = 0xA5;
inline constexpr std::uint8_t kVkPacket = 0xE7;
inline constexpr std::uint8_t kVkNoName = 0xFC;

// dwExtraInfo of every key event the text injector synthesises (pastes, submit keys, undo), so
// the program's own hooks can tell them from the user's keys. Differs from 0 and from the
// keyboard trigger's own replay marker.
inline constexpr std::uint64_t kInjectorMarker = 0x564F5849;
// dwExtraInfo of the keys the keyboard trigger itself injects (its chord replay and the guard
// key); the trigger's hook passes them on untouched, so its own SendInput never re-enters it.
inline constexpr std::uint64_t kTriggerMarker = 0x564F5845;

// KBDLLHOOKSTRUCT.
struct KbdLlHookStruct {
  std::uint32_t vk_code = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// MSLLHOOKSTRUCT; for the X-button messages the high word of mouse_data names the button.
struct MsllHookStruct {
  Point pt;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

// KEYBDINPUT and MOUSEINPUT.
struct KeybdInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
};

// INPUT: `type` says which of the two members is meant.
struct Input {
  std::uint32_t type = kInputKeyboard;
  KeybdInput ki;
  MouseInput mi;
};

// Builds a keyboard INPUT record.
inline Input keyboard_input(std::uint16_t vk, std::uint32_t flags, std::uint64_t extra_info = 0,
                            std::uint16_t scan = 0) {
  Input in;
  in.type = kInputKeyboard;
  in.ki = KeybdInput{vk, scan, flags, 0, extra_info};
  return in;
}

// MSG, as GetMessageW fills it.
struct Msg {
  Hwnd hwnd = kNullHwnd;
  std::uint32_t message = kWmNull;
  WParam wparam = 0;
  LParam lparam = 0;
  std::uint32_t time = 0;
};

// Hook procedures get the hook code, the message (wParam) and the event. A non-zero result
// swallows the event; returning CallNextHookEx passes it on.
using KeyboardHookProc = std::function<LResult(int code, WParam message, const KbdLlHookStruct& event)>;
using MouseHookProc = std::function<LResult(int code, WParam message, const MsllHookStruct& event)>;

// High bit of GetAsyncKeyState: the key is down.
inline constexpr std::uint16_t kKeyStateDown = 0x8000;

class InputPort {
 public:
  virtual ~InputPort() = default;

  // SetWindowsHookExW(WH_KEYBOARD_LL / WH_MOUSE_LL, proc, no module, thread 0). The procedure
  // runs on the installing thread, and only while that thread pumps messages.
  virtual OsResult<Hhook> set_keyboard_hook(KeyboardHookProc proc) = 0;
  virtual OsResult<Hhook> set_mouse_hook(MouseHookProc proc) = 0;
  virtual OsStatus unhook_windows_hook_ex(Hhook hook) = 0;
  // CallNextHookEx: the value a procedure returns to pass the event on.
  virtual LResult call_next_hook_ex(Hhook hook, int code, WParam message, LParam lparam) = 0;

  // GetMessageW(msg, no window, 0, 0): > 0 for a message, 0 for WM_QUIT, -1 on error. Blocks.
  virtual int get_message(Msg& msg) = 0;
  virtual OsStatus post_thread_message(ThreadId thread, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  // SetTimer(no window, id, elapse): a thread timer of the calling thread posting WM_TIMER with
  // the returned id in wParam. KillTimer(no window, id).
  virtual OsResult<TimerId> set_timer(TimerId id, std::uint32_t elapse_ms) = 0;
  virtual OsStatus kill_timer(TimerId id) = 0;
  virtual ThreadId get_current_thread_id() = 0;

  // GetAsyncKeyState: kKeyStateDown set while the key is down.
  virtual std::uint16_t get_async_key_state(int vk) = 0;
  // SendInput: the number of events inserted into the input stream.
  virtual std::uint32_t send_input(std::span<const Input> inputs) = 0;
};

}  // namespace voxella::platform::os
