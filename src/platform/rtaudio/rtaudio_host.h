#pragma once
// The audio host port over RtAudio, the capture library of the Linux build: its PulseAudio API
// when a server answers, else ALSA.
//
// RtAudio numbers devices by position only, so the id text is our own: "{api}:{device name}"
// (for example "pulse:Built-in Microphone"); only texts with this host's prefix parse as ids, and
// of several devices sharing a name only the first is listed. Descriptions carry the name alone
// (no manufacturer, kind or connection). A device's default configuration is its preferred rate,
// at most two channels and f32; streams deliver 10 ms blocks. Every RtAudio exception becomes the
// port's error text here, at the edge.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/audio_host_port.h"

namespace voxella::platform::rtaudio {

enum class RtAudioBackend { Automatic, Pulse, Alsa };

class RtAudioHost final : public os::AudioHostPort {
 public:
  explicit RtAudioHost(RtAudioBackend backend = RtAudioBackend::Automatic);
  ~RtAudioHost() override;
  RtAudioHost(const RtAudioHost&) = delete;
  RtAudioHost& operator=(const RtAudioHost&) = delete;

  // "pulse" or "alsa": the prefix of this host's id texts.
  std::string api_name() const;

  std::unique_ptr<os::AudioDevice> default_input_device() override;
  base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> input_devices() override;
  base::Result<std::string> parse_device_id(std::string_view text) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxella::platform::rtaudio
