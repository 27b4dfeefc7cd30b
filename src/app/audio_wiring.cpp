#include "app/audio_wiring.h"

#include <cstdlib>

#include "base/json/value.h"
#include "platform/sim/fake_audio_host.h"
#include "platform/windows/audio/audio_capture.h"
#ifdef _WIN32
#include "platform/win32/win32_audio_host.h"
#else
#include "platform/rtaudio/rtaudio_host.h"
#endif

namespace voxella::app {
namespace {

constexpr std::string_view kInvalidEventNameText = "invalid event name: {}";

base::Result<void> check_event_name(std::string_view event) {
  if (!platform::os::is_valid_event_name(event)) return base::Errf(kInvalidEventNameText, event);
  return base::Ok();
}

class CaptureAudioServices final : public runtime::AudioServices {
 public:
  CaptureAudioServices(std::shared_ptr<platform::windows::AudioCapture> capture,
                       std::shared_ptr<runtime::AudioServices> ducking)
      : capture_(std::move(capture)), ducking_(std::move(ducking)) {}

  void rearm_mic_prewarm(std::size_t block_capacity, std::optional<std::string> mic_device_id) override {
    capture_->rearm_mic_prewarm(block_capacity, std::move(mic_device_id));
  }
  std::unique_ptr<runtime::AudioDuckingHandle> start_audio_ducking() override {
    return ducking_->start_audio_ducking();
  }

 private:
  std::shared_ptr<platform::windows::AudioCapture> capture_;
  std::shared_ptr<runtime::AudioServices> ducking_;
};

std::optional<std::string> read_prewarm_env() {
  const char* value = std::getenv(platform::windows::kMicPrewarmEnv.data());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

base::Result<void> FrameworkAppHandle::emit(std::string_view event, std::string_view payload_json) {
  if (auto checked = check_event_name(event); !checked) return checked;
  auto payload = base::json::parse(payload_json);
  if (!payload) return base::Err(payload.error());
  return app_.emit(event, std::move(*payload));
}

base::Result<void> FrameworkAppHandle::emit_to(std::string_view label, std::string_view event,
                                               std::string_view payload_json) {
  if (auto checked = check_event_name(event); !checked) return checked;
  auto payload = base::json::parse(payload_json);
  if (!payload) return base::Err(payload.error());
  return app_.emit_to(label, event, std::move(*payload));
}

std::shared_ptr<platform::os::AudioHostPort> make_audio_host(bool test_control) {
  if (test_control) {
    auto host = std::make_shared<platform::sim::FakeAudioHost>();
    platform::sim::FakeDeviceSetup microphone;
    microphone.name = std::string(kTestMicrophoneName);
    host->add_device(std::move(microphone));
    return host;
  }
#ifdef _WIN32
  return std::make_shared<platform::win32::Win32AudioHost>();
#else
  return std::make_shared<platform::rtaudio::RtAudioHost>();
#endif
}

std::shared_ptr<runtime::AudioServices> make_audio_services(std::shared_ptr<platform::os::AudioHostPort> host,
                                                            std::shared_ptr<platform::os::ApplicationHandle> app) {
  platform::windows::AudioCaptureOptions options;
  options.read_prewarm_switch = read_prewarm_env;
  auto capture = std::make_shared<platform::windows::AudioCapture>(std::move(host), std::move(app), std::move(options));
  return std::make_shared<CaptureAudioServices>(std::move(capture), runtime::unavailable_audio());
}

}  // namespace voxella::app
