#pragma once
// Start-up's audio step: the audio host the program captures through (RtAudio on Linux, WASAPI
// on Windows; the simulated desktop's file-fed host when the test-control switch is on), the
// application handle the capture's level meter emits through, and the capture service, offered
// to the runtime as its AudioServices.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "app/runtime/loop/runtime_ports.h"
#include "framework/app.h"
#include "framework/test_control.h"
#include "platform/os/application_handle.h"
#include "platform/os/audio_host_port.h"

namespace voxella::app {

// The name of the test host's one device, fed silence until a control operation loads a file.
inline constexpr std::string_view kTestMicrophoneName = "VOXELLA Test Microphone";

// Room of one relayed emit and the emits the relay holds.
inline constexpr std::size_t kRelayEventMax = 64;
inline constexpr std::size_t kRelayLabelMax = 64;
inline constexpr std::size_t kRelayPayloadMax = 448;
inline constexpr std::size_t kRelaySlots = 64;

// The framework application's emits for the layers below it; the payload must be JSON.
//
// Level meters emit from the audio callback, which must not allocate, while the framework's
// delivery does. So an emit whose name, label and payload fit a relay place is copied into a
// preallocated queue and answered at once; the handle's relay thread delivers it (a payload that
// is not JSON is then logged and dropped). A larger emit is delivered on the caller's thread. The
// name is checked before either; a full relay refuses the emit.
class FrameworkAppHandle final : public platform::os::ApplicationHandle {
 public:
  explicit FrameworkAppHandle(framework::App& app);
  // Delivers what is still queued, then ends the relay thread.
  ~FrameworkAppHandle() override;
  FrameworkAppHandle(const FrameworkAppHandle&) = delete;
  FrameworkAppHandle& operator=(const FrameworkAppHandle&) = delete;

  base::Result<void> emit(std::string_view event, std::string_view payload_json) override;
  base::Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;

  // Returns once every emit accepted so far has been delivered or dropped.
  void flush();

  struct Relay;

 private:
  base::Result<void> post(std::optional<std::string_view> label, std::string_view event, std::string_view payload);

  framework::App& app_;
  std::unique_ptr<Relay> relay_;
};

// The file-fed host with the test microphone when `test_control` is on, else the real host.
std::shared_ptr<platform::os::AudioHostPort> make_audio_host(bool test_control);

// What the test control's load_wav does on `host`: the test microphone's next recording plays the
// WAV file once, then silence. Fails when the file cannot be read or `host` is not the test host.
framework::WavLoader test_microphone_loader(std::shared_ptr<platform::os::AudioHostPort> host);

// The runtime's audio services over one capture service on `host`, emitting through `app`.
// Ducking is still the stand-in's.
std::shared_ptr<runtime::AudioServices> make_audio_services(std::shared_ptr<platform::os::AudioHostPort> host,
                                                            std::shared_ptr<platform::os::ApplicationHandle> app);

}  // namespace voxella::app
