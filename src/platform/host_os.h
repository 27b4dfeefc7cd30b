#pragma once
// The OS port bundle the running program uses, chosen when it is built: the simulated desktop
// on Linux (src/platform/sim/sim_host_os.cpp), the Win32 ports on Windows
// (src/platform/win32/win32_host_os.cpp). Everything above reaches the OS through ports().

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/os/instance_port.h"
#include "platform/os/os_ports.h"
#include "platform/os/window_chrome_port.h"

namespace voxella::platform {

namespace sim {
class SimDesktop;
}
namespace os {
class TrayPort;
}

// The user's local application-data folder, read before the desktop is up (the database opens
// first): FOLDERID_LocalAppData on Windows; on Linux this machine's stand-in, $LOCALAPPDATA when
// set, else the XDG data home ($XDG_DATA_HOME, else ~/.local/share). Nothing when none is found.
std::optional<std::filesystem::path> host_local_app_data();

// The instance port of this build, usable before the desktop is up: on Linux between the
// processes that share `data_folder` (the program's own data folder); on Windows per logon.
std::unique_ptr<os::InstancePort> host_instance_port(const std::filesystem::path& data_folder);

class HostOs {
 public:
  // `sim_root`: the simulated desktop's folders (empty: its default root); a real desktop has
  // its own.
  explicit HostOs(const std::filesystem::path& sim_root);
  ~HostOs();
  HostOs(const HostOs&) = delete;
  HostOs& operator=(const HostOs&) = delete;

  // The ports refer into this object.
  os::OsPorts ports();
  // The monitor the program's windows start on.
  os::Hmonitor primary_monitor();
  // Every monitor of the desktop.
  std::vector<os::Hmonitor> monitors();
  // The window chrome port; null where the build has none.
  os::WindowChromePort* chrome();
  // The notification area the tray icons go to.
  os::TrayPort& tray();
  // The simulated desktop, which the test control drives; null on a real desktop.
  sim::SimDesktop* simulated();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxella::platform
