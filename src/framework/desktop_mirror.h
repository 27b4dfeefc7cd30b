#pragma once
// The framework's windows as windows of the simulated desktop: one window each, owned by the
// program's own process, with the title, visibility, focus and rectangle kept in step, so the
// desktop's foreground and z-order see the program's windows as they would see real ones. Each
// window gets its handle and its page's webview from the desktop.

#include "framework/app.h"

namespace voxella::platform::sim {
class SimDesktop;
}

namespace voxella::framework {

// Installs the hooks on `app`; windows created before are not mirrored. `desktop` outlives `app`'s windows.
void mirror_windows_to_desktop(App& app, platform::sim::SimDesktop& desktop);

// Every monitor of the simulated desktop as the framework reports it.
std::vector<Monitor> desktop_monitors(platform::sim::SimDesktop& desktop);

}  // namespace voxella::framework
