#pragma once
// The notification area of the simulated desktop: tray windows with their procedures, icons with
// their rectangles in a row at the bottom right of the primary monitor, the user's clicks
// delivered as the shell delivers them (version 4 or the older form), native menus recorded as
// they were shown and answered with a scripted pick, a restart of the shell (icons gone, then
// "TaskbarCreated" to every tray window), and fault switches.
// Unlike Windows, a procedure runs on the thread that acted (the clicking test, the menu's
// caller): the simulated desktop has no UI thread of its own.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/tray_port.h"
#include "platform/sim/sim_support.h"

namespace voxella::platform::sim {

enum class TrayCall { Add, Modify, Delete, SetVersion, GetRect, CreateWindow, CreateMenu, AppendMenu, TrackMenu };

// One icon as the shell holds it.
struct SimTrayIcon {
  os::Hwnd hwnd = os::kNullHwnd;
  std::uint32_t id = 0;
  std::uint32_t callback_message = 0;
  os::Hicon icon = os::kNullIcon;
  std::u16string tip;
  bool show_tip = false;
  std::uint32_t version = 0;
  os::Rect rect;
};

struct SimMenuItem {
  std::uint32_t flags = 0;
  std::uint32_t id = 0;
  std::u16string text;
};

// One menu as TrackPopupMenu showed it.
struct SimShownMenu {
  os::Hwnd owner = os::kNullHwnd;
  std::vector<SimMenuItem> items;
  os::Point at;
  std::uint32_t flags = 0;
  bool owner_in_front = false;  // SetForegroundWindow(owner) was the tray's call just before
  std::uint32_t picked = 0;     // what it answered
};

// A callback the shell delivered: the window, the callback message and its parameters.
struct SimTrayCallback {
  os::Hwnd hwnd = os::kNullHwnd;
  std::uint32_t message = 0;
  os::WParam wparam = 0;
  os::LParam lparam = 0;
};

enum class TrayButton { Left, Right, Middle };

class SimTray final : public os::TrayPort {
 public:
  // `notification_area` gives the primary monitor's rectangle and its DPI, read when an icon is
  // placed.
  struct Screen {
    os::Rect monitor;
    std::uint32_t dpi = os::kUserDefaultScreenDpi;
  };
  explicit SimTray(std::function<Screen()> screen) : screen_(std::move(screen)) {}

  os::OsResult<os::Hwnd> create_tray_window(os::WindowProc proc) override;
  os::OsStatus destroy_tray_window(os::Hwnd hwnd) override;
  std::uint32_t register_window_message(std::u16string_view name) override;
  os::OsStatus shell_notify_icon(std::uint32_t message, const os::NotifyIconData& data) override;
  os::OsResult<os::Rect> shell_notify_icon_get_rect(os::Hwnd hwnd, std::uint32_t id) override;
  os::OsResult<os::Hmenu> create_popup_menu() override;
  os::OsStatus append_menu(os::Hmenu menu, std::uint32_t flags, std::uint32_t id, std::u16string_view text) override;
  os::OsStatus destroy_menu(os::Hmenu menu) override;
  bool set_foreground_window(os::Hwnd hwnd) override;
  os::OsResult<std::uint32_t> track_popup_menu(os::Hmenu menu, std::uint32_t flags, os::Point at,
                                               os::Hwnd hwnd) override;

  // ---- the user ----
  // A click (press and release) on the icon at its centre; false when there is no such icon.
  bool click(os::Hwnd hwnd, std::uint32_t id, TrayButton button);
  bool double_click(os::Hwnd hwnd, std::uint32_t id);
  // The pointer rests on the icon, then leaves it.
  bool hover(os::Hwnd hwnd, std::uint32_t id);
  // The next menu shown answers the item `id` (0: closed without a pick). An item that is not
  // there, is disabled or is a separator cannot be picked: the menu answers 0.
  void pick_next_menu_item(std::uint32_t id);
  // The shell ends and starts again: every icon is gone, then "TaskbarCreated" reaches every
  // tray window.
  void restart_shell();

  // ---- checks and switches ----
  std::vector<SimTrayIcon> icons() const;
  std::optional<SimTrayIcon> icon(os::Hwnd hwnd, std::uint32_t id) const;
  std::vector<SimShownMenu> shown_menus() const;
  std::vector<SimTrayCallback> callbacks() const;
  std::size_t live_windows() const;
  std::size_t live_menus() const;
  // `call` fails with `error` (a Win32 error, or an HRESULT for GetRect) until cleared.
  void set_fault(TrayCall call, std::optional<std::uint32_t> error);

 private:
  struct Menu {
    std::vector<SimMenuItem> items;
  };
  std::optional<std::uint32_t> fault(TrayCall call) const { return faults_.get(call); }
  os::Rect place(std::size_t index) const;
  void relayout();
  // Calls the procedure of `hwnd` outside the lock; false when the window is gone.
  bool deliver(os::Hwnd hwnd, std::uint32_t message, os::WParam wparam, os::LParam lparam);
  bool send_events(os::Hwnd hwnd, std::uint32_t id, const std::vector<std::uint32_t>& events);

  std::function<Screen()> screen_;
  mutable std::mutex mutex_;
  std::map<os::Hwnd, os::WindowProc> windows_;
  std::vector<SimTrayIcon> icons_;  // in the order they were added, the row's order
  std::map<std::u16string, std::uint32_t> messages_;
  std::map<os::Hmenu, Menu> menus_;
  std::deque<std::uint32_t> picks_;
  std::vector<SimShownMenu> shown_;
  std::vector<SimTrayCallback> callbacks_;
  os::Hwnd last_foreground_ = os::kNullHwnd;
  os::Hwnd next_hwnd_ = 0x7E0010;
  os::Hmenu next_menu_ = 0x5E0010;
  std::uint32_t next_message_ = 0xC100;
  FaultSwitches<TrayCall> faults_;
};

}  // namespace voxella::platform::sim
