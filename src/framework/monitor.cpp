/*
 * Builds monitor records from the window port's rectangles, flags and DPI, and picks from a list
 * of them by point or by the primary flag.
 */
#include "framework/monitor.h"

#include <fmt/format.h>

namespace voxella::framework {
namespace {

constexpr double kBaseDpi = 96.0;

}  // namespace

bool Monitor::contains(PhysicalPosition point) const {
  // The right and bottom edges are outside: at x 0 and width 1920, 1919 is inside and 1920 belongs
  // to a neighbour. The 64-bit sum avoids mixing signed and unsigned values.
  return point.x >= position.x && point.y >= position.y &&
         point.x < position.x + static_cast<std::int64_t>(size.width) &&
         point.y < position.y + static_cast<std::int64_t>(size.height);
}

base::Result<Monitor> read_monitor(platform::os::WindowPort& port, platform::os::Hmonitor handle) {
  auto info = port.get_monitor_info(handle);
  if (!info) return base::Err(fmt::format("monitor {} is not available", handle));
  const auto& m = info.value();
  Monitor out;
  out.name = fmt::format("\\\\.\\DISPLAY{}", handle);
  out.position = {m.monitor.left, m.monitor.top};
  // Edges may be negative left of the primary monitor: -1920 to 0 gives a width of 1920.
  out.size = {static_cast<std::uint32_t>(m.monitor.right - m.monitor.left),
              static_cast<std::uint32_t>(m.monitor.bottom - m.monitor.top)};
  out.work_position = {m.work.left, m.work.top};
  out.work_size = {static_cast<std::uint32_t>(m.work.right - m.work.left),
                   static_cast<std::uint32_t>(m.work.bottom - m.work.top)};
  out.primary = (m.flags & platform::os::kMonitorInfofPrimary) != 0;
  if (auto dpi = port.get_dpi_for_monitor(handle, platform::os::kMdtEffectiveDpi); dpi) {
    // 144 DPI gives 1.5.
    out.scale_factor = dpi.value().x / kBaseDpi;
  }
  return out;
}

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition point) {
  for (const auto& m : monitors) {
    if (m.contains(point)) return m;
  }
  return std::nullopt;
}

std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

}  // namespace voxella::framework
