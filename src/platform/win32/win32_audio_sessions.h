#pragma once
// The audio-session port on Win32: the Core Audio chain from the device enumerator down to each
// session's control and volume, every object held in a ComPtr. The calling thread initialises
// COM first, as the port asks.

#include "platform/os/audio_session_port.h"

namespace voxella::platform::win32 {

class Win32AudioSessions final : public os::AudioSessionPort {
 public:
  os::OsResult<std::unique_ptr<os::AudioDeviceEnumerator>> create_device_enumerator() override;
};

}  // namespace voxella::platform::win32
