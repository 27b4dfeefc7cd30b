// The audio-session chain on each implementation: from an apartment-threaded COM thread, every
// step either answers or fails with an HRESULT, and every session it lists can be read.

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/os_result.h"
#include "platform/port_env.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

bool is_failure_hresult(std::uint32_t code) { return (code & 0x80000000u) != 0; }

class AudioSessionContract : public ::testing::TestWithParam<PortEnvFactory> {
 protected:
  void SetUp() override { env_ = GetParam().make(); }

  std::unique_ptr<PortEnv> env_;
};

TEST_P(AudioSessionContract, TheChainFailsWithAnHresultOrListsReadableSessions) {
  os::OsPorts ports = env_->ports();
  // A thread of its own, as the ducking worker has, in a single-threaded apartment.
  std::thread([&] {
    const std::uint32_t init = ports.com.co_initialize_ex(os::kCoinitApartmentThreaded);
    ASSERT_FALSE(is_failure_hresult(init)) << os::system_error_text(init);
    [&] {
      auto devices = ports.audio_sessions.create_device_enumerator();
      if (!devices) {
        EXPECT_TRUE(is_failure_hresult(devices.error())) << devices.error();
        return;
      }
      auto endpoint = (*devices)->get_default_audio_endpoint(os::kERender, os::kEMultimedia);
      if (!endpoint) {
        // No playback device: the error the ducking worker reports.
        EXPECT_TRUE(is_failure_hresult(endpoint.error())) << endpoint.error();
        return;
      }
      auto manager = (*endpoint)->activate_session_manager();
      if (!manager) {
        EXPECT_TRUE(is_failure_hresult(manager.error())) << manager.error();
        return;
      }
      // Some hosts (Wine among them) answer E_NOTIMPL here, which the ducking worker reports as its
      // failed enumerator step.
      auto sessions = (*manager)->get_session_enumerator();
      if (!sessions) {
        EXPECT_TRUE(is_failure_hresult(sessions.error())) << os::system_error_text(sessions.error());
        return;
      }
      auto count = (*sessions)->get_count();
      ASSERT_TRUE(count.ok()) << os::system_error_text(count.error());
      EXPECT_GE(*count, 0);
      for (int i = 0; i < *count; ++i) {
        auto control = (*sessions)->get_session(i);
        ASSERT_TRUE(control.ok()) << os::system_error_text(control.error());
        auto control2 = (*control)->query_control2();
        ASSERT_TRUE(control2.ok()) << os::system_error_text(control2.error());
        auto state = (*control2)->get_state();
        ASSERT_TRUE(state.ok()) << os::system_error_text(state.error());
        EXPECT_LE(static_cast<int>(*state), static_cast<int>(os::AudioSessionState::Expired));
        auto volume = (*control)->query_simple_audio_volume();
        ASSERT_TRUE(volume.ok()) << os::system_error_text(volume.error());
        EXPECT_TRUE((*volume)->get_mute().ok());
      }
      // Past the last session: an error, never a session.
      auto beyond = (*sessions)->get_session(*count);
      EXPECT_FALSE(beyond.ok());
    }();
    ports.com.co_uninitialize();
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Ports, AudioSessionContract, ::testing::ValuesIn(contract_envs()), env_name);

}  // namespace

}  // namespace voxella::platform::testing
