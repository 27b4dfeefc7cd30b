// Simulated desktop only: window activation and the z-order.

#include <gtest/gtest.h>

#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/desktop.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

// Windows raises a window it activates to the top of the z-order. Wine without a window manager
// leaves the z-order alone, so this stays out of the contract suite.
TEST(SimWindows, SetForegroundRaisesTheWindowToTheTop) {
  base::FrozenClock clock;
  TempDir root("sim-windows");
  sim::SimDesktop desktop(sim::DesktopOptions{root.path()});
  auto ports = desktop.ports();
  sim::WindowSetup desc;
  desc.process = desktop.self_process();
  desc.title = "First";
  os::Hwnd first = desktop.add_window(desc);
  desc.title = "Second";
  os::Hwnd second = desktop.add_window(desc);
  desktop.focus(second);
  auto top = [&] { return ports.windows.get_window(ports.windows.get_desktop_window(), os::kGwChild); };
  ASSERT_EQ(top(), second);
  ASSERT_TRUE(ports.windows.set_foreground_window(first));
  EXPECT_EQ(top(), first);
  EXPECT_EQ(ports.windows.get_window(first, os::kGwHwndNext), second);
}

}  // namespace
}  // namespace voxella::platform::testing
