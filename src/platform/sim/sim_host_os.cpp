#include "platform/host_os.h"

#include <cstdlib>
#include <string_view>

#include "platform/sim/desktop.h"
#include "platform/sim/sim_instances.h"

namespace voxella::platform {
namespace {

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

std::unique_ptr<os::InstancePort> host_instance_port(const std::filesystem::path& data_folder) {
  return sim::make_sim_instances(data_folder);
}

// "old": the desktop's webviews play a runtime too old for the newer settings interface, from
// the first window on (the end-to-end suites' switch).
constexpr const char* kWebviewRuntimeSwitch = "VOXELLA_SIM_WEBVIEW_RUNTIME";

// The simulated desktop starts with its one screen (1920x1080 at 96 DPI, a 40-pixel taskbar
// below); the test control adds more.
struct HostOs::Impl {
  explicit Impl(const std::filesystem::path& root) : desktop({root}), monitor(desktop.monitors().front()) {
    const char* runtime = std::getenv(kWebviewRuntimeSwitch);
    if (runtime != nullptr && std::string_view(runtime) == "old") desktop.webviews().set_old_runtime(true);
  }
  sim::SimDesktop desktop;
  os::Hmonitor monitor;
};

HostOs::HostOs(const std::filesystem::path& sim_root) : impl_(std::make_unique<Impl>(sim_root)) {}
HostOs::~HostOs() = default;

os::OsPorts HostOs::ports() { return impl_->desktop.ports(); }
os::Hmonitor HostOs::primary_monitor() { return impl_->monitor; }
std::vector<os::Hmonitor> HostOs::monitors() { return impl_->desktop.monitors(); }
os::WindowChromePort* HostOs::chrome() { return &impl_->desktop.chrome(); }
os::TrayPort& HostOs::tray() { return impl_->desktop.tray(); }
sim::SimDesktop* HostOs::simulated() { return &impl_->desktop; }

}  // namespace voxella::platform
