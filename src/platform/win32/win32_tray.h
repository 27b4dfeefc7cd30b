#pragma once
// The notification area on Windows: Shell_NotifyIconW and Shell_NotifyIconGetRect, the native
// menu calls, and the tray windows: hidden top-level windows (so the shell's "TaskbarCreated"
// broadcast reaches them, which a message-only window would miss) owned by a UI thread of the
// port's own that pumps their messages. Messages of the program's range (WM_APP and above, the
// registered ones among them) go to the window's procedure; the rest to DefWindowProcW.

#include <windows.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os/tray_port.h"

namespace voxella::platform::win32 {

class Win32Tray final : public os::TrayPort {
 public:
  Win32Tray() = default;
  // Destroys the windows left and ends the UI thread.
  ~Win32Tray() override;
  // The UI thread's window procedures hold this object.
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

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

 private:
  // Runs `task` on the UI thread (at once when called there), started on first use. A sent
  // message, not a posted one: a menu's modal loop would drop a thread message.
  bool on_ui(const std::function<void()>& task);

  std::mutex start_mutex_;
  std::thread ui_thread_;
  DWORD ui_thread_id_ = 0;
  HWND call_window_ = nullptr;
  std::set<HWND> windows_;  // the live tray windows; touched on the UI thread only
};

}  // namespace voxella::platform::win32
