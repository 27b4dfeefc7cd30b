// The audio host contract suite's environment on WASAPI. Under Wine the capture endpoint is an
// ALSA null device (scripts/wine_tests.sh writes the .asoundrc), so its blocks hold zeros: the
// default device is the silent one, and no device here delivers a signal.
// Only the Win32 build compiles this; the native test glob sees an empty file.
#if defined(_WIN32)

#include "platform/audio_host_env.h"
#include "platform/win32/win32_audio_host.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

class WasapiEnv final : public AudioHostEnv {
 public:
  os::AudioHostPort& host() override { return host_; }
  std::string unavailable() const override {
    win32::Win32AudioHost probe;
    if (probe.default_input_device() == nullptr) return "no capture endpoint (is the null ALSA device configured?)";
    return {};
  }
  std::optional<std::string> signal_device_id() override { return std::nullopt; }
  std::optional<std::string> silent_device_id() override {
    auto device = host_.default_input_device();
    if (!device) return std::nullopt;
    auto id = device->id();
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }
  std::optional<std::size_t> open_capture_streams() override { return std::nullopt; }

 private:
  win32::Win32AudioHost host_;
};

}  // namespace

std::vector<AudioHostEnvFactory> audio_host_envs() {
  return {AudioHostEnvFactory{"Wasapi", [] { return std::unique_ptr<AudioHostEnv>(std::make_unique<WasapiEnv>()); }}};
}

}  // namespace voxella::platform::testing

#endif  // _WIN32
