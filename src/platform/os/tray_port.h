#pragma once
// The notification-area family: Shell_NotifyIconW (NIM_ADD, NIM_MODIFY, NIM_DELETE,
// NIM_SETVERSION with version 4), Shell_NotifyIconGetRect, the icon's callback message, the
// shell's "TaskbarCreated" broadcast and the native menu (CreatePopupMenu, AppendMenuW,
// SetForegroundWindow, TrackPopupMenu with TPM_RETURNCMD). An icon belongs to a hidden window
// the port creates around a procedure of ours; that procedure runs on the port's own UI thread,
// which pumps messages as the callback, the broadcast and the menu's modal loop need.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/input_port.h"
#include "platform/os/os_result.h"
#include "platform/os/window_chrome_port.h"
#include "platform/os/window_port.h"

namespace voxella::platform::os {

using Hmenu = std::uint64_t;
inline constexpr Hmenu kNullMenu = 0;

// Shell_NotifyIconW messages.
inline constexpr std::uint32_t kNimAdd = 0x0;
inline constexpr std::uint32_t kNimModify = 0x1;
inline constexpr std::uint32_t kNimDelete = 0x2;
inline constexpr std::uint32_t kNimSetVersion = 0x4;
// NOTIFYICONDATAW.uFlags.
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifShowTip = 0x80;
// NOTIFYICONDATAW.uVersion: the callback's lParam carries the event and the icon id, wParam
// the anchor point, and a right click ends in WM_CONTEXTMENU.
inline constexpr std::uint32_t kNotifyIconVersion4 = 4;
// NOTIFYICONDATAW.szTip: units, its NUL included.
inline constexpr std::size_t kNotifyTipUnits = 128;

// The callback's events (the low word of lParam under version 4).
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kNinSelect = kWmUser + 0;
inline constexpr std::uint32_t kNinKeySelect = kNinSelect | 0x1;
inline constexpr std::uint32_t kNinPopupOpen = kWmUser + 6;
inline constexpr std::uint32_t kNinPopupClose = kWmUser + 7;
// A window message of the program's own range, the icon's callback.
inline constexpr std::uint32_t kWmApp = 0x8000;

// AppendMenuW flags.
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfGrayed = 0x0001;
inline constexpr std::uint32_t kMfDisabled = 0x0002;
inline constexpr std::uint32_t kMfChecked = 0x0008;
inline constexpr std::uint32_t kMfSeparator = 0x0800;
// TrackPopupMenu flags.
inline constexpr std::uint32_t kTpmRightButton = 0x0002;
inline constexpr std::uint32_t kTpmBottomAlign = 0x0020;
inline constexpr std::uint32_t kTpmNoNotify = 0x0080;
inline constexpr std::uint32_t kTpmReturnCmd = 0x0100;

// What the shell broadcasts (a registered message) to every top-level window when it starts,
// its icons gone.
inline constexpr std::u16string_view kTaskbarCreatedMessage = u"TaskbarCreated";

// NOTIFYICONDATAW, the members the program sets.
struct NotifyIconData {
  Hwnd hwnd = kNullHwnd;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callback_message = 0;
  Hicon icon = kNullIcon;
  std::u16string tip;  // at most kNotifyTipUnits - 1 units
  std::uint32_t version = 0;
};

// The version-4 callback's parameters.
constexpr std::uint32_t notify_event(LParam lparam) { return static_cast<std::uint32_t>(lparam) & 0xFFFFu; }
constexpr std::uint32_t notify_icon_id(LParam lparam) { return (static_cast<std::uint32_t>(lparam) >> 16) & 0xFFFFu; }
// The anchor, as GET_X_LPARAM / GET_Y_LPARAM read it: signed 16-bit screen coordinates.
constexpr Point notify_anchor(WParam wparam) {
  return Point{static_cast<std::int16_t>(wparam & 0xFFFFu), static_cast<std::int16_t>((wparam >> 16) & 0xFFFFu)};
}
constexpr LParam make_notify_lparam(std::uint32_t event, std::uint32_t icon_id) {
  return static_cast<LParam>((event & 0xFFFFu) | ((icon_id & 0xFFFFu) << 16));
}
constexpr WParam make_notify_wparam(Point anchor) {
  return (static_cast<WParam>(static_cast<std::uint16_t>(anchor.x))) |
         (static_cast<WParam>(static_cast<std::uint16_t>(anchor.y)) << 16);
}

// A window procedure: the window, the message and its two parameters.
using WindowProc = std::function<LResult(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam)>;

class TrayPort {
 public:
  virtual ~TrayPort() = default;

  // CreateWindowExW of a hidden top-level window (a message-only one misses the shell's
  // broadcasts) whose messages reach `proc` on the port's UI thread.
  virtual OsResult<Hwnd> create_tray_window(WindowProc proc) = 0;
  // DestroyWindow; `proc` is not called again once it returns.
  virtual OsStatus destroy_tray_window(Hwnd hwnd) = 0;
  // RegisterWindowMessageW: one number per name for every process of the session; 0 on failure.
  virtual std::uint32_t register_window_message(std::u16string_view name) = 0;

  // Shell_NotifyIconW. The shell gives no error number when it refuses: E_FAIL then.
  virtual OsStatus shell_notify_icon(std::uint32_t message, const NotifyIconData& data) = 0;
  // Shell_NotifyIconGetRect of the icon (hwnd, id): its screen rectangle, or an HRESULT.
  virtual OsResult<Rect> shell_notify_icon_get_rect(Hwnd hwnd, std::uint32_t id) = 0;

  virtual OsResult<Hmenu> create_popup_menu() = 0;
  // AppendMenuW: `text` is ignored for a separator.
  virtual OsStatus append_menu(Hmenu menu, std::uint32_t flags, std::uint32_t id, std::u16string_view text) = 0;
  virtual OsStatus destroy_menu(Hmenu menu) = 0;
  // SetForegroundWindow of the tray window before its menu opens, so a click elsewhere closes
  // the menu; false when the system refused.
  virtual bool set_foreground_window(Hwnd hwnd) = 0;
  // TrackPopupMenu(menu, flags | TPM_RETURNCMD, at, hwnd) from the window's own thread (inside
  // its procedure): the picked item's id, 0 when the menu was closed without a pick.
  virtual OsResult<std::uint32_t> track_popup_menu(Hmenu menu, std::uint32_t flags, Point at, Hwnd hwnd) = 0;
};

}  // namespace voxella::platform::os
