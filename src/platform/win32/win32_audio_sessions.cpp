/*
 * Adapts the Core Audio session interfaces to the os:: ports, one thin wrapper per COM interface.
 * A caller walks down the chain: device enumerator, default endpoint, session manager, session
 * enumerator, session control, and from there the process and state or the mute switch. Each
 * wrapper holds its own COM reference, so it stays usable after the wrapper it came from is gone.
 * A failing HRESULT goes back through hresult_error, and no wrapper is made for it. Nothing here
 * initialises COM; the calling thread has to see to that.
 */
#include "platform/win32/win32_audio_sessions.h"

#include <windows.h>
// Defines the Core Audio GUIDs in this file: the toolchain's libuuid does not carry them.
#include <initguid.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

// Mutes one audio session, not the endpoint it plays on.
class Volume final : public os::SimpleAudioVolume {
 public:
  explicit Volume(ComPtr<ISimpleAudioVolume> volume) : volume_(std::move(volume)) {}
  os::OsResult<bool> get_mute() override {
    BOOL mute = FALSE;
    if (HRESULT hr = volume_->GetMute(&mute); FAILED(hr)) return hresult_error(hr);
    // BOOL is an integer, so anything other than FALSE counts as muted.
    return mute != FALSE;
  }
  os::OsStatus set_mute(bool mute) override {
    // The null event context means that listeners for volume changes get no GUID telling them who
    // made this one.
    if (HRESULT hr = volume_->SetMute(mute ? TRUE : FALSE, nullptr); FAILED(hr)) return hresult_error(hr);
    return os::os_ok();
  }

 private:
  ComPtr<ISimpleAudioVolume> volume_;
};

class Control2 final : public os::AudioSessionControl2 {
 public:
  explicit Control2(ComPtr<IAudioSessionControl2> control) : control_(std::move(control)) {}
  os::OsResult<os::ProcessId> get_process_id() override {
    DWORD process = 0;
    // FAILED lets success codes other than S_OK through. A session shared by several processes
    // answers AUDCLNT_S_NO_SINGLE_PROCESS, and the id is still returned as an ordinary result.
    if (HRESULT hr = control_->GetProcessId(&process); FAILED(hr)) return hresult_error(hr);
    return static_cast<os::ProcessId>(process);
  }
  os::OsResult<os::AudioSessionState> get_state() override {
    AudioSessionState state = AudioSessionStateInactive;
    if (HRESULT hr = control_->GetState(&state); FAILED(hr)) return hresult_error(hr);
    // Converts by number, so the port's enum must keep the Windows values: inactive 0, active 1,
    // expired 2.
    return static_cast<os::AudioSessionState>(state);
  }

 private:
  ComPtr<IAudioSessionControl2> control_;
};

// Both queries ask the same session object for another of its interfaces. An interface the session
// does not offer comes back as an error, not as a null wrapper.
class Control final : public os::AudioSessionControl {
 public:
  explicit Control(ComPtr<IAudioSessionControl> control) : control_(std::move(control)) {}
  os::OsResult<std::unique_ptr<os::AudioSessionControl2>> query_control2() override {
    ComPtr<IAudioSessionControl2> control2;
    if (HRESULT hr = control_->QueryInterface(IID_IAudioSessionControl2, control2.put_void()); FAILED(hr)) {
      return hresult_error(hr);
    }
    return std::unique_ptr<os::AudioSessionControl2>(std::make_unique<Control2>(std::move(control2)));
  }
  os::OsResult<std::unique_ptr<os::SimpleAudioVolume>> query_simple_audio_volume() override {
    ComPtr<ISimpleAudioVolume> volume;
    if (HRESULT hr = control_->QueryInterface(IID_ISimpleAudioVolume, volume.put_void()); FAILED(hr)) {
      return hresult_error(hr);
    }
    return std::unique_ptr<os::SimpleAudioVolume>(std::make_unique<Volume>(std::move(volume)));
  }

 private:
  ComPtr<IAudioSessionControl> control_;
};

class Sessions final : public os::AudioSessionEnumerator {
 public:
  explicit Sessions(ComPtr<IAudioSessionEnumerator> sessions) : sessions_(std::move(sessions)) {}
  os::OsResult<int> get_count() override {
    int count = 0;
    if (HRESULT hr = sessions_->GetCount(&count); FAILED(hr)) return hresult_error(hr);
    return count;
  }
  // Valid indexes run from 0 to get_count() - 1. The index is not checked here; the COM call
  // judges it and its failure is passed on.
  os::OsResult<std::unique_ptr<os::AudioSessionControl>> get_session(int index) override {
    ComPtr<IAudioSessionControl> control;
    if (HRESULT hr = sessions_->GetSession(index, control.put()); FAILED(hr)) return hresult_error(hr);
    return std::unique_ptr<os::AudioSessionControl>(std::make_unique<Control>(std::move(control)));
  }

 private:
  ComPtr<IAudioSessionEnumerator> sessions_;
};

class Manager final : public os::AudioSessionManager2 {
 public:
  explicit Manager(ComPtr<IAudioSessionManager2> manager) : manager_(std::move(manager)) {}
  os::OsResult<std::unique_ptr<os::AudioSessionEnumerator>> get_session_enumerator() override {
    ComPtr<IAudioSessionEnumerator> sessions;
    if (HRESULT hr = manager_->GetSessionEnumerator(sessions.put()); FAILED(hr)) return hresult_error(hr);
    // Guards against a success code that comes with no enumerator, so Sessions is not built around
    // a null pointer that get_count would then dereference.
    if (!sessions) return os::os_error(os::kEPointer);
    return std::unique_ptr<os::AudioSessionEnumerator>(std::make_unique<Sessions>(std::move(sessions)));
  }

 private:
  ComPtr<IAudioSessionManager2> manager_;
};

class Endpoint final : public os::AudioEndpoint {
 public:
  explicit Endpoint(ComPtr<IMMDevice> device) : device_(std::move(device)) {}
  os::OsResult<std::unique_ptr<os::AudioSessionManager2>> activate_session_manager() override {
    ComPtr<IAudioSessionManager2> manager;
    // The null argument is the activation parameters, which a session manager does not use.
    if (HRESULT hr = device_->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.put_void()); FAILED(hr)) {
      return hresult_error(hr);
    }
    return std::unique_ptr<os::AudioSessionManager2>(std::make_unique<Manager>(std::move(manager)));
  }

 private:
  ComPtr<IMMDevice> device_;
};

class Devices final : public os::AudioDeviceEnumerator {
 public:
  explicit Devices(ComPtr<IMMDeviceEnumerator> devices) : devices_(std::move(devices)) {}
  // Both numbers are cast unchecked and must follow the Windows enums: for data_flow 0 is render
  // and 1 is capture; for role 0 is console, 1 multimedia and 2 communications. So (1, 0) asks for
  // the default console microphone. Having no such device is reported as an error.
  os::OsResult<std::unique_ptr<os::AudioEndpoint>> get_default_audio_endpoint(int data_flow, int role) override {
    ComPtr<IMMDevice> device;
    const HRESULT hr =
        devices_->GetDefaultAudioEndpoint(static_cast<EDataFlow>(data_flow), static_cast<ERole>(role), device.put());
    if (FAILED(hr)) return hresult_error(hr);
    return std::unique_ptr<os::AudioEndpoint>(std::make_unique<Endpoint>(std::move(device)));
  }

 private:
  ComPtr<IMMDeviceEnumerator> devices_;
};

}  // namespace

// Start of the chain. Each call creates a fresh enumerator object, which the returned wrapper
// owns.
os::OsResult<std::unique_ptr<os::AudioDeviceEnumerator>> Win32AudioSessions::create_device_enumerator() {
  ComPtr<IMMDeviceEnumerator> devices;
  const HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, devices.put_void());
  if (FAILED(hr)) return hresult_error(hr);
  return std::unique_ptr<os::AudioDeviceEnumerator>(std::make_unique<Devices>(std::move(devices)));
}

}  // namespace voxella::platform::win32
