/*
 * Declares a stateless adapter from the window port to Win32. Simple queries return plain values,
 * where 0, false or empty stands for failure, while calls whose error number matters return a
 * result.
 */
#pragma once
// The windows port on Win32: foreground window, titles, owning process and its image path,
// z-order, SetForegroundWindow, monitors, work areas and DPI.

#include "platform/os/window_port.h"

namespace voxella::platform::win32 {

class Win32Windows final : public os::WindowPort {
 public:
  os::Hwnd get_foreground_window() override;
  // max_count counts UTF-16 units including the terminator.
  std::u16string get_window_text(os::Hwnd hwnd, int max_count) override;
  os::WindowThreadProcess get_window_thread_process_id(os::Hwnd hwnd) override;
  bool is_window(os::Hwnd hwnd) override;
  bool is_window_visible(os::Hwnd hwnd) override;
  bool set_foreground_window(os::Hwnd hwnd) override;
  os::Hwnd get_desktop_window() override;
  os::Hwnd get_window(os::Hwnd hwnd, std::uint32_t command) override;
  os::OsResult<os::Rect> get_window_rect(os::Hwnd hwnd) override;

  // A successful result must be released with close_handle.
  os::OsResult<os::Handle> open_process(std::uint32_t access, os::ProcessId process) override;
  // buffer_units limits the path length; a longer path is an error, not a shortened text.
  os::OsResult<std::u16string> query_full_process_image_name(os::Handle process, std::uint32_t flags,
                                                             std::size_t buffer_units) override;
  os::OsStatus close_handle(os::Handle handle) override;

  os::Hmonitor monitor_from_window(os::Hwnd hwnd, std::uint32_t flags) override;
  os::OsResult<os::MonitorInfo> get_monitor_info(os::Hmonitor monitor) override;
  os::OsResult<os::Dpi> get_dpi_for_monitor(os::Hmonitor monitor, std::uint32_t kind) override;
  // Gives 0 for an invalid window.
  std::uint32_t get_dpi_for_window(os::Hwnd hwnd) override;
};

}  // namespace voxella::platform::win32
