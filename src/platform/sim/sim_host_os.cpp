#include "platform/host_os.h"

#include <cstdlib>

#include "platform/sim/desktop.h"

namespace voxella::platform {
namespace {

// The one screen of the simulated desktop: 1920x1080 at 96 DPI, a 40-pixel taskbar below.
constexpr sim::MonitorSetup kScreen{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true};

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> host_local_app_data() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return local;
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) return xdg;
  if (auto home = non_empty_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

struct HostOs::Impl {
  explicit Impl(const std::filesystem::path& root) : desktop({root}), monitor(desktop.add_monitor(kScreen)) {}
  sim::SimDesktop desktop;
  os::Hmonitor monitor;
};

HostOs::HostOs(const std::filesystem::path& sim_root) : impl_(std::make_unique<Impl>(sim_root)) {}
HostOs::~HostOs() = default;

os::OsPorts HostOs::ports() { return impl_->desktop.ports(); }
os::Hmonitor HostOs::primary_monitor() { return impl_->monitor; }
sim::SimDesktop* HostOs::simulated() { return &impl_->desktop; }

}  // namespace voxella::platform
