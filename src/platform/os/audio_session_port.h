#pragma once
// The audio-session family, shaped like the Core Audio chain used to mute other applications:
// device enumerator, default render endpoint, IAudioSessionManager2, the session enumerator, and
// per session IAudioSessionControl2 (process id, state) and ISimpleAudioVolume (mute). Every
// failure is an HRESULT.

#include <cstdint>
#include <memory>

#include "platform/os/com_port.h"
#include "platform/os/os_result.h"
#include "platform/os/window_port.h"

namespace voxella::platform::os {

// EDataFlow and ERole.
inline constexpr int kERender = 0;
inline constexpr int kECapture = 1;
inline constexpr int kEConsole = 0;
inline constexpr int kEMultimedia = 1;

// AudioSessionState.
enum class AudioSessionState : int { Inactive = 0, Active = 1, Expired = 2 };

// ISimpleAudioVolume.
class SimpleAudioVolume {
 public:
  virtual ~SimpleAudioVolume() = default;
  virtual OsResult<bool> get_mute() = 0;
  virtual OsStatus set_mute(bool mute) = 0;
};

// IAudioSessionControl2.
class AudioSessionControl2 {
 public:
  virtual ~AudioSessionControl2() = default;
  virtual OsResult<ProcessId> get_process_id() = 0;
  virtual OsResult<AudioSessionState> get_state() = 0;
};

// IAudioSessionControl, with the two interfaces the program queries from it.
class AudioSessionControl {
 public:
  virtual ~AudioSessionControl() = default;
  virtual OsResult<std::unique_ptr<AudioSessionControl2>> query_control2() = 0;
  virtual OsResult<std::unique_ptr<SimpleAudioVolume>> query_simple_audio_volume() = 0;
};

// IAudioSessionEnumerator.
class AudioSessionEnumerator {
 public:
  virtual ~AudioSessionEnumerator() = default;
  virtual OsResult<int> get_count() = 0;
  virtual OsResult<std::unique_ptr<AudioSessionControl>> get_session(int index) = 0;
};

// IAudioSessionManager2.
class AudioSessionManager2 {
 public:
  virtual ~AudioSessionManager2() = default;
  virtual OsResult<std::unique_ptr<AudioSessionEnumerator>> get_session_enumerator() = 0;
};

// IMMDevice.
class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual OsResult<std::unique_ptr<AudioSessionManager2>> activate_session_manager() = 0;
};

// IMMDeviceEnumerator.
class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;
  virtual OsResult<std::unique_ptr<AudioEndpoint>> get_default_audio_endpoint(int data_flow, int role) = 0;
};

class AudioSessionPort {
 public:
  virtual ~AudioSessionPort() = default;
  // CoCreateInstance(MMDeviceEnumerator, CLSCTX_ALL). The calling thread initialises COM first.
  virtual OsResult<std::unique_ptr<AudioDeviceEnumerator>> create_device_enumerator() = 0;
};

}  // namespace voxella::platform::os
