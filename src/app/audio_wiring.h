#pragma once
// Start-up's audio step: the audio host the program captures through (RtAudio on Linux, WASAPI
// on Windows; the simulated desktop's file-fed host when the test-control switch is on), the
// application handle the capture's level meter emits through, and the capture service, offered
// to the runtime as its AudioServices.

#include <memory>

#include "app/runtime/runtime_ports.h"
#include "framework/app.h"
#include "platform/os/application_handle.h"
#include "platform/os/audio_host_port.h"

namespace voxella::app {

// The name of the test host's one device, fed silence until a control operation loads a file.
inline constexpr std::string_view kTestMicrophoneName = "VOXELLA Test Microphone";

// The framework application's emits for the layers below it; the payload must be JSON.
class FrameworkAppHandle final : public platform::os::ApplicationHandle {
 public:
  explicit FrameworkAppHandle(framework::App& app) : app_(app) {}
  base::Result<void> emit(std::string_view event, std::string_view payload_json) override;
  base::Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;

 private:
  framework::App& app_;
};

// The file-fed host with the test microphone when `test_control` is on, else the real host.
std::shared_ptr<platform::os::AudioHostPort> make_audio_host(bool test_control);

// The runtime's audio services over one capture service on `host`, emitting through `app`.
// Ducking is still the stand-in's.
std::shared_ptr<runtime::AudioServices> make_audio_services(std::shared_ptr<platform::os::AudioHostPort> host,
                                                            std::shared_ptr<platform::os::ApplicationHandle> app);

}  // namespace voxella::app
