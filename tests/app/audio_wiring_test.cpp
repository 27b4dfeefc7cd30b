#include "app/audio_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/test_control.h"
#include "platform/rtaudio/rtaudio_host.h"
#include "platform/sim/fake_audio_host.h"
#include "platform/windows/audio/audio_capture.h"

namespace voxella::app {
namespace {

using namespace std::chrono_literals;

TEST(AudioWiring, TheTestControlSwitchSelectsTheFileFedHost) {
  struct Case {
    std::optional<std::string_view> value;
    bool fake;
  };
  const Case cases[] = {{"1", true}, {std::nullopt, false}, {"true", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    auto host = make_audio_host(framework::test_control_value_on(c.value));
    const bool is_fake = dynamic_cast<platform::sim::FakeAudioHost*>(host.get()) != nullptr;
    const bool is_rtaudio = dynamic_cast<platform::rtaudio::RtAudioHost*>(host.get()) != nullptr;
    EXPECT_EQ(is_fake, c.fake) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(is_rtaudio, !c.fake) << (c.value ? *c.value : "<unset>");
    if (is_fake) {
      auto device = host->default_input_device();
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->description()->name, kTestMicrophoneName);
    }
  }
}

TEST(AudioWiring, TheRuntimesRearmParksAHotStreamOnTheHost) {
  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  platform::sim::FakeDeviceSetup mic;
  mic.name = "Mic";
  host->add_device(std::move(mic));
  {
    auto services = make_audio_services(host, nullptr);
    services->rearm_mic_prewarm(platform::windows::kBlockChannelCapacity, std::nullopt);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (host->open_streams() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(host->open_streams(), 1u);
    EXPECT_EQ(host->playing_streams(), 0u);
    EXPECT_EQ(services->start_audio_ducking(), nullptr);  // ducking is not wired here
  }
  // The service's end discards the hot stream.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (host->open_streams() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(host->open_streams(), 0u);
}

TEST(AudioWiring, TheApplicationHandleRefusesBadEventNamesAndPayloads) {
  framework::App app;
  FrameworkAppHandle handle(app);
  auto bad_name = handle.emit("capsule audio level", "0.5");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "invalid event name: capsule audio level");
  EXPECT_FALSE(handle.emit_to("capsule", "", "0.5").ok());
  EXPECT_FALSE(handle.emit("capsule_audio_level", "not json").ok());
  EXPECT_TRUE(handle.emit("capsule_audio_level", "0.311").ok());
}

}  // namespace
}  // namespace voxella::app
