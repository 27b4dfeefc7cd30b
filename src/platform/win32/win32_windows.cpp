/*
 * Answers questions about windows, processes and monitors by one Win32 call each, converting
 * handles and structures at the border. No state is kept between calls. A process's image path
 * takes three calls in order: open_process, query_full_process_image_name, then close_handle on
 * the handle from the first.
 */
#include "platform/win32/win32_windows.h"

#include <windows.h>
#include <shellscalingapi.h>

#include <vector>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

HWND hwnd_of(os::Hwnd hwnd) { return to_handle<HWND>(hwnd); }

// Right and bottom stay exclusive as in RECT, so width is right minus left.
os::Rect to_port(const RECT& r) { return os::Rect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

os::Hwnd Win32Windows::get_foreground_window() { return from_handle(GetForegroundWindow()); }

// The count includes the terminating zero: with 5, at most 4 units of the title come back. An
// empty title and a failed call both give an empty string.
std::u16string Win32Windows::get_window_text(os::Hwnd hwnd, int max_count) {
  if (max_count <= 0) return {};
  std::vector<wchar_t> buffer(static_cast<std::size_t>(max_count), L'\0');
  const int copied = GetWindowTextW(hwnd_of(hwnd), buffer.data(), max_count);
  return to_u16(buffer.data(), copied > 0 ? static_cast<std::size_t>(copied) : 0);
}

os::WindowThreadProcess Win32Windows::get_window_thread_process_id(os::Hwnd hwnd) {
  // Starts at 0 so that a failed lookup does not return an undefined process id.
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(hwnd_of(hwnd), &process);
  return os::WindowThreadProcess{thread, process};
}

bool Win32Windows::is_window(os::Hwnd hwnd) { return IsWindow(hwnd_of(hwnd)) != FALSE; }

bool Win32Windows::is_window_visible(os::Hwnd hwnd) { return IsWindowVisible(hwnd_of(hwnd)) != FALSE; }

bool Win32Windows::set_foreground_window(os::Hwnd hwnd) { return SetForegroundWindow(hwnd_of(hwnd)) != FALSE; }

os::Hwnd Win32Windows::get_desktop_window() { return from_handle(GetDesktopWindow()); }

os::Hwnd Win32Windows::get_window(os::Hwnd hwnd, std::uint32_t command) {
  return from_handle(GetWindow(hwnd_of(hwnd), command));
}

os::OsResult<os::Rect> Win32Windows::get_window_rect(os::Hwnd hwnd) {
  RECT rect{};
  if (!GetWindowRect(hwnd_of(hwnd), &rect)) return os::os_error(last_error());
  return to_port(rect);
}

// The handle belongs to the caller, who must pass it to close_handle. Child processes do not
// inherit it.
os::OsResult<os::Handle> Win32Windows::open_process(std::uint32_t access, os::ProcessId process) {
  HANDLE handle = OpenProcess(access, FALSE, process);
  if (handle == nullptr) return os::os_error(last_error());
  return from_handle(handle);
}

os::OsResult<std::u16string> Win32Windows::query_full_process_image_name(os::Handle process, std::uint32_t flags,
                                                                         std::size_t buffer_units) {
  std::vector<wchar_t> buffer(buffer_units + 1, L'\0');
  // In: the room in the buffer. Out: the characters written without the terminator, which is the
  // length used below.
  DWORD size = static_cast<DWORD>(buffer_units);
  if (!QueryFullProcessImageNameW(to_handle<HANDLE>(process), flags, buffer.data(), &size)) {
    return os::os_error(last_error());
  }
  return to_u16(buffer.data(), size);
}

os::OsStatus Win32Windows::close_handle(os::Handle handle) {
  if (!CloseHandle(to_handle<HANDLE>(handle))) return os::os_error(last_error());
  return os::os_ok();
}

os::Hmonitor Win32Windows::monitor_from_window(os::Hwnd hwnd, std::uint32_t flags) {
  return from_handle(MonitorFromWindow(hwnd_of(hwnd), flags));
}

os::OsResult<os::MonitorInfo> Win32Windows::get_monitor_info(os::Hmonitor monitor) {
  MONITORINFO info{};
  // GetMonitorInfoW rejects a structure whose size is not filled in.
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(to_handle<HMONITOR>(monitor), &info)) return os::os_error(ERROR_INVALID_PARAMETER);
  return os::MonitorInfo{to_port(info.rcMonitor), to_port(info.rcWork), info.dwFlags};
}

os::OsResult<os::Dpi> Win32Windows::get_dpi_for_monitor(os::Hmonitor monitor, std::uint32_t kind) {
  UINT x = 0;
  UINT y = 0;
  const HRESULT hr = GetDpiForMonitor(to_handle<HMONITOR>(monitor), static_cast<MONITOR_DPI_TYPE>(kind), &x, &y);
  // This call reports through its HRESULT, so the last error is not consulted.
  if (FAILED(hr)) return hresult_error(hr);
  return os::Dpi{x, y};
}

std::uint32_t Win32Windows::get_dpi_for_window(os::Hwnd hwnd) { return GetDpiForWindow(hwnd_of(hwnd)); }

}  // namespace voxella::platform::win32
