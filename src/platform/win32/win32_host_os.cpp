#include "platform/host_os.h"
#include "platform/win32/win32_instances.h"
#include "platform/win32/win32_ports.h"

namespace voxella::platform {

std::optional<std::filesystem::path> host_local_app_data() {
  win32::Win32KnownFolders folders;
  auto local = folders.sh_get_known_folder_path(os::KnownFolder::LocalAppData);
  if (!local) return std::nullopt;
  return local.value();
}

// Per logon session: the data folder plays no part.
std::unique_ptr<os::InstancePort> host_instance_port(const std::filesystem::path&) {
  return win32::make_win32_instances();
}

struct HostOs::Impl {
  win32::Win32Ports ports;
};

HostOs::HostOs(const std::filesystem::path&) : impl_(std::make_unique<Impl>()) {}
HostOs::~HostOs() = default;

os::OsPorts HostOs::ports() { return impl_->ports.ports(); }

os::Hmonitor HostOs::primary_monitor() {
  auto& windows = impl_->ports.ports().windows;
  return windows.monitor_from_window(windows.get_desktop_window(), os::kMonitorDefaultToPrimary);
}

// The program's windows start on the primary monitor; the others are not listed yet.
std::vector<os::Hmonitor> HostOs::monitors() { return {primary_monitor()}; }
// The framework's windows have no native handles here yet: the chrome steps say so, one line each.
os::WindowChromePort* HostOs::chrome() { return &impl_->ports.chrome(); }
os::TrayPort& HostOs::tray() { return impl_->ports.tray(); }

sim::SimDesktop* HostOs::simulated() { return nullptr; }

}  // namespace voxella::platform
