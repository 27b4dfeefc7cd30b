#pragma once
// The test-only control endpoint and test commands. Compiled into every build but installed only
// when the program starts with the test switch set, so a normal run has neither.
//
// Operations (POST /__control/<op> with a JSON body): create_window, show_window, hide_window,
// close_window, window, launch_url, emit, tray_click, menu_pick, focus_elsewhere, drop_files,
// calls, key, type_text. Commands: "__test_echo" answers its arguments, "__test_large" answers a
// text of `bytes` bytes, "__test_count" counts its calls (read back with the calls operation).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/page_host.h"

namespace voxella::platform::sim {
class SimDesktop;
}

namespace voxella::framework {

// The environment switch that turns the endpoint on; exactly "1".
inline constexpr std::string_view kTestControlSwitch = "VOXELLA_TEST_CONTROL";

struct TestControlState {
  std::atomic<std::uint64_t> counted_calls{0};
};

// True when the test switch is set.
bool test_control_requested();
// True for the one value that sets it: exactly "1".
bool test_control_value_on(std::optional<std::string_view> value);

// Installs the test commands on `app` and the control endpoint on `host`. `desktop` may be null;
// the input operations then fail.
std::shared_ptr<TestControlState> install_test_control(App& app, PageHost& host, platform::sim::SimDesktop* desktop);

}  // namespace voxella::framework
