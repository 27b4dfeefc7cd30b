// The families Wine does not implement (UI Automation, audio-session enumeration) must answer
// with the port's error: never hang the caller, never crash. On real Windows they may succeed.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/win32_ports.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

constexpr auto kCallLimit = std::chrono::seconds{20};

// Runs `call` on a COM thread of its own and waits a bounded time; a hang leaves the thread
// behind and fails the test instead of stalling the suite.
template <class Call>
std::optional<std::uint32_t> run_bounded(os::ComPort& com, Call call) {
  auto result = std::make_shared<std::promise<std::uint32_t>>();
  auto answer = result->get_future();
  std::thread([&com, call, result] {
    const std::uint32_t init = com.co_initialize_ex(os::kCoinitMultithreaded);
    result->set_value(call());
    if (init == os::kSOk || init == os::kSFalse) com.co_uninitialize();
  }).detach();
  if (answer.wait_for(kCallLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(Win32UnavailableFamilies, UiAutomationFailsWithAnHresult) {
  static win32::Win32Ports ports;  // outlives a call left hanging
  auto os_ports = ports.ports();
  auto code = run_bounded(os_ports.com, [&] {
    auto automation = os_ports.uia.create_automation();
    return automation ? os::kSOk : automation.error();
  });
  ASSERT_TRUE(code.has_value()) << "create_automation did not return";
  RecordProperty("hresult", fmt::format("0x{:08X}", *code));
  EXPECT_NE(*code, os::kSOk);
  EXPECT_GE(*code, 0x80000000u);  // a failure HRESULT
}

TEST(Win32UnavailableFamilies, AudioSessionWalkEndsInAnHresultOrAnEmptyList) {
  static win32::Win32Ports ports;  // outlives a call left hanging
  auto os_ports = ports.ports();
  auto code = run_bounded(os_ports.com, [&]() -> std::uint32_t {
    auto devices = os_ports.audio_sessions.create_device_enumerator();
    if (!devices) return devices.error();
    auto endpoint = (*devices)->get_default_audio_endpoint(os::kERender, os::kEConsole);
    if (!endpoint) return endpoint.error();
    auto manager = (*endpoint)->activate_session_manager();
    if (!manager) return manager.error();
    auto sessions = (*manager)->get_session_enumerator();
    if (!sessions) return sessions.error();
    auto count = (*sessions)->get_count();
    return count ? os::kSOk : count.error();
  });
  ASSERT_TRUE(code.has_value()) << "the audio-session walk did not return";
  RecordProperty("hresult", fmt::format("0x{:08X}", *code));
  if (*code != os::kSOk) {
    EXPECT_GE(*code, 0x80000000u);
  }
}

}  // namespace
}  // namespace voxella::platform::testing

#endif  // _WIN32
