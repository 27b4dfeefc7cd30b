#pragma once
// Monitors as the framework reports them to the shell: position and size in physical pixels, the
// work area (without the taskbar) and the scale factor. Read from the window port, so on this
// machine they come from the simulated desktop.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os/window_port.h"

namespace voxella::framework {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool primary = false;

  // True when the physical point lies on this monitor.
  bool contains(PhysicalPosition point) const;
};

// Reads one monitor through the port (MONITORINFO and effective DPI). A DPI query that fails
// leaves the scale at 1.0, as Windows does for a monitor without per-monitor DPI.
base::Result<Monitor> read_monitor(platform::os::WindowPort& port, platform::os::Hmonitor monitor);

// The monitor under `point`, else none.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition point);

// The primary monitor, else the first one, else none.
std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors);

}  // namespace voxella::framework
