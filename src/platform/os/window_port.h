#pragma once
// The windows family: the foreground window, window text, owning process and its image path,
// z-order, visibility, SetForegroundWindow, monitors, work areas and DPI.

#include <cstdint>
#include <string>

#include "platform/os/input_port.h"
#include "platform/os/os_result.h"

namespace voxella::platform::os {

using ProcessId = std::uint32_t;
using Hmonitor = std::uint64_t;
using Handle = std::uint64_t;

inline constexpr Hmonitor kNullMonitor = 0;

// GetWindow commands.
inline constexpr std::uint32_t kGwHwndFirst = 0;
inline constexpr std::uint32_t kGwHwndNext = 2;
inline constexpr std::uint32_t kGwChild = 5;

// MonitorFromWindow flags, MONITORINFO flags, GetDpiForMonitor kinds.
inline constexpr std::uint32_t kMonitorDefaultToNull = 0;
inline constexpr std::uint32_t kMonitorDefaultToPrimary = 1;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;
inline constexpr std::uint32_t kMonitorInfofPrimary = 1;
inline constexpr std::uint32_t kMdtEffectiveDpi = 0;
inline constexpr std::uint32_t kUserDefaultScreenDpi = 96;

// OpenProcess access and QueryFullProcessImageNameW flags.
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kProcessNameWin32 = 0;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// MONITORINFO (cbSize 40).
struct MonitorInfo {
  Rect monitor;
  Rect work;
  std::uint32_t flags = 0;
};

struct Dpi {
  std::uint32_t x = kUserDefaultScreenDpi;
  std::uint32_t y = kUserDefaultScreenDpi;
};

struct WindowThreadProcess {
  ThreadId thread = 0;
  ProcessId process = 0;  // 0 when the window is not valid
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // GetForegroundWindow: kNullHwnd when no window is in front (locked screen, switching).
  virtual Hwnd get_foreground_window() = 0;
  // GetWindowTextW into a buffer of `max_count` units: at most max_count - 1 units.
  virtual std::u16string get_window_text(Hwnd hwnd, int max_count) = 0;
  virtual WindowThreadProcess get_window_thread_process_id(Hwnd hwnd) = 0;
  virtual bool is_window(Hwnd hwnd) = 0;
  virtual bool is_window_visible(Hwnd hwnd) = 0;
  virtual bool set_foreground_window(Hwnd hwnd) = 0;
  // GetDesktopWindow and GetWindow (GW_CHILD for the topmost top-level window, GW_HWNDNEXT to
  // walk down the z-order); kNullHwnd at the end.
  virtual Hwnd get_desktop_window() = 0;
  virtual Hwnd get_window(Hwnd hwnd, std::uint32_t command) = 0;
  virtual OsResult<Rect> get_window_rect(Hwnd hwnd) = 0;

  // OpenProcess, QueryFullProcessImageNameW with a buffer of `buffer_units` units (the path and
  // its NUL must fit, else ERROR_INSUFFICIENT_BUFFER), CloseHandle.
  virtual OsResult<Handle> open_process(std::uint32_t access, ProcessId process) = 0;
  virtual OsResult<std::u16string> query_full_process_image_name(Handle process, std::uint32_t flags,
                                                                 std::size_t buffer_units) = 0;
  virtual OsStatus close_handle(Handle handle) = 0;

  virtual Hmonitor monitor_from_window(Hwnd hwnd, std::uint32_t flags) = 0;
  virtual OsResult<MonitorInfo> get_monitor_info(Hmonitor monitor) = 0;
  // GetDpiForMonitor: an HRESULT on failure.
  virtual OsResult<Dpi> get_dpi_for_monitor(Hmonitor monitor, std::uint32_t kind) = 0;
  // GetDpiForWindow: 0 for an invalid window.
  virtual std::uint32_t get_dpi_for_window(Hwnd hwnd) = 0;
};

// Owns a process handle from open_process and closes it on every way out.
class ProcessHandle {
 public:
  ProcessHandle(WindowPort& port, Handle handle) : port_(&port), handle_(handle) {}
  ~ProcessHandle() { reset(); }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ProcessHandle(ProcessHandle&& other) noexcept : port_(other.port_), handle_(other.handle_) { other.handle_ = 0; }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
      reset();
      port_ = other.port_;
      handle_ = other.handle_;
      other.handle_ = 0;
    }
    return *this;
  }
  Handle get() const { return handle_; }
  void reset() {
    if (handle_ != 0) (void)port_->close_handle(handle_);  // a failing close changes nothing for the caller
    handle_ = 0;
  }

 private:
  WindowPort* port_;
  Handle handle_;
};

}  // namespace voxella::platform::os
