// The audio host contract suite's environments in the native build: the simulated desktop's fake
// host, and RtAudio on a private PulseAudio server.
#include <algorithm>
#include <sstream>

#include "platform/audio_host_env.h"
#include "platform/pulse_server.h"
#include "platform/rtaudio/rtaudio_host.h"
#include "platform/sim/fake_audio_host.h"

namespace voxella::platform::testing {
namespace {

// The contract only asks for a peak above zero from the signal device; the exact pitch and level
// do not matter to it.
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;

class FakeEnv final : public AudioHostEnv {
 public:
  // The second device gets no feed, and the suite expects nothing but zeros from it.
  FakeEnv() {
    sim::FakeDeviceSetup tone;
    tone.name = "Tone Mic";
    tone.feed = sim::FakeFeed::tone(kToneHz, kToneAmplitude);
    host_.add_device(tone);
    sim::FakeDeviceSetup quiet;
    quiet.name = "Quiet Mic";
    quiet.channels = 2;
    host_.add_device(quiet);
  }
  os::AudioHostPort& host() override { return host_; }
  // These ids are compared whole with the listed ones, so they must change together with the names
  // set in the constructor.
  std::optional<std::string> signal_device_id() override { return "fake:Tone Mic"; }
  std::optional<std::string> silent_device_id() override { return "fake:Quiet Mic"; }
  std::optional<std::size_t> open_capture_streams() override { return host_.open_streams(); }

 private:
  sim::FakeAudioHost host_;
};

class PulseEnv final : public AudioHostEnv {
 public:
  PulseEnv() {
    // Without a server host_ stays empty and host() must not be called. The suite's SetUp asks
    // unavailable() first and skips the test in that case.
    if (server_.unavailable().empty()) host_.emplace(rtaudio::RtAudioBackend::Pulse);
  }
  os::AudioHostPort& host() override { return *host_; }
  std::string unavailable() const override { return server_.unavailable(); }
  std::optional<std::string> signal_device_id() override { return id_with_name("Sine"); }
  std::optional<std::string> silent_device_id() override { return id_with_name("Null Input"); }
  std::optional<std::size_t> open_capture_streams() override {
    // The listing has one line for each open capture stream, so two non-empty lines count as 2 and
    // an empty listing as 0.
    auto listing = server_.pactl("list short source-outputs");
    if (!listing) return std::nullopt;
    std::istringstream lines(*listing);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
    return count;
  }

 private:
  // Finds a device by part of its description, as its id is not known beforehand. The first match
  // with a readable id wins; devices whose description or id fails are passed over.
  std::optional<std::string> id_with_name(const std::string& fragment) {
    auto devices = host_->input_devices();
    if (!devices) return std::nullopt;
    for (auto& device : *devices) {
      auto description = device->description();
      if (description && description->name.find(fragment) != std::string::npos) {
        if (auto id = device->id()) return *id;
      }
    }
    return std::nullopt;
  }

  // Declared before host_ so that it is destroyed after it: the host's connection ends while the
  // server still exists.
  PulseServer server_;
  std::optional<rtaudio::RtAudioHost> host_;
};

}  // namespace

// Only factories are listed here. Each test builds its own environment in SetUp, so registering
// the suite starts no server. The names become part of the test names and must stay unique.
std::vector<AudioHostEnvFactory> audio_host_envs() {
  return {
      AudioHostEnvFactory{"Fake", [] { return std::unique_ptr<AudioHostEnv>(std::make_unique<FakeEnv>()); }},
      AudioHostEnvFactory{"RtAudioPulse", [] { return std::unique_ptr<AudioHostEnv>(std::make_unique<PulseEnv>()); }}};
}

}  // namespace voxella::platform::testing
