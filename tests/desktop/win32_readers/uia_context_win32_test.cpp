// The UI Automation readers on the real Win32 ports. Where the automation class is not
// registered (Wine), both reads end in the empty result through the CoCreateInstance step, on
// the normal road: the permit is taken and given back, and no caller waits out its limit once
// COM is up.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/runtime/semaphore.h"
#include "desktop/context/uia_context.h"
#include "platform/win32/win32_ports.h"
#include "support/boxed_task.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

TEST(Win32UiaReaders, UnregisteredAutomationGivesTheEmptyResult) {
  static platform::win32::Win32Ports ports;  // outlives a job left hanging
  base::Runtime runtime(2, 2);
  auto permits = std::make_shared<base::Semaphore>(1);
  const platform::os::OsPorts os_ports = ports.ports();
  UiaReaders readers({os_ports.com, os_ports.uia, os_ports.windows}, runtime, permits);

  // Wine starts its COM services on the first activation, which takes seconds; the readers' limits
  // are for the calls after that.
  std::thread([&os_ports] {
    const std::uint32_t init = os_ports.com.co_initialize_ex(platform::os::kCoinitApartmentThreaded);
    (void)os_ports.uia.create_automation();
    if (init == platform::os::kSOk || init == platform::os::kSFalse) os_ports.com.co_uninitialize();
  }).join();

  base::CapturedLines lines;
  EXPECT_EQ(test_support::await_on(runtime, readers.read_cursor_context()), UiaCursorContext{});
  EXPECT_FALSE(test_support::await_on(runtime, readers.read_focused_text()));
  EXPECT_TRUE(lines.contains_fragment("[uia] CoCreateInstance CUIAutomation failed: "));
  EXPECT_TRUE(lines.contains("[uia] result: probe=Failed, mode=Append, before_len=0, after_len=0, selected_len=0"));
  EXPECT_FALSE(lines.contains_fragment("[uia] read timeout"));
  EXPECT_FALSE(lines.contains_fragment("[uia] semaphore"));
  for (int i = 0; i < 5000 && permits->available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  EXPECT_EQ(permits->available(), 1u);
}

}  // namespace
}  // namespace voxella::desktop

#endif
