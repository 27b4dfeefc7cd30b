#pragma once
// What the audio host contract suite needs from an implementation of the audio host port: the
// host, the devices that deliver a signal or only zeros where the environment has them, and what
// the host itself reports as open capture streams. The native build provides the fake host and
// RtAudio on a private PulseAudio server; the Win32 build provides WASAPI.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/audio_host_port.h"

namespace voxella::platform::testing {

class AudioHostEnv {
 public:
  virtual ~AudioHostEnv() = default;
  virtual os::AudioHostPort& host() = 0;
  // Why this environment cannot run on this machine; empty when it can.
  virtual std::string unavailable() const { return {}; }
  // A device whose blocks hold a non-zero signal, and one that gives only zeros.
  virtual std::optional<std::string> signal_device_id() = 0;
  virtual std::optional<std::string> silent_device_id() = 0;
  // The capture streams the system has open now; none when the environment cannot tell.
  virtual std::optional<std::size_t> open_capture_streams() = 0;
};

struct AudioHostEnvFactory {
  std::string name;
  std::function<std::unique_ptr<AudioHostEnv>()> make;
};

inline std::string audio_env_name(const ::testing::TestParamInfo<AudioHostEnvFactory>& info) { return info.param.name; }

// The environments the contract suite runs against in this build.
std::vector<AudioHostEnvFactory> audio_host_envs();

}  // namespace voxella::platform::testing
