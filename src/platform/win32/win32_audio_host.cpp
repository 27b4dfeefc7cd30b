/*
 * Opens capture endpoints through WASAPI and turns their packets into fixed-size blocks for a
 * callback. The host functions wrap each endpoint in a WasapiDevice, whose build_input_stream
 * accepts nothing but the device's own mix format and hands an initialised client to a
 * WasapiStream. No audio flows until play() starts the client and the thread; from then on run()
 * wakes, drain() empties the endpoint buffer into pending_, and deliver_blocks() passes whole
 * blocks to call(). Data and error callbacks both run on that thread, and destroying the stream
 * ends it.
 */
#include "platform/win32/win32_audio_host.h"

#include <windows.h>
// Defines the Core Audio GUIDs and property keys in this file: the toolchain's libuuid does not
// carry them. It must come before the headers that declare them.
// clang-format off
#include <initguid.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/utf8.h"
#include "platform/win32/win32_handles.h"

namespace voxella::platform::win32 {
namespace {

constexpr std::uint32_t kBlocksPerSecond = 100;     // 10 ms blocks unless the stream asks otherwise
constexpr REFERENCE_TIME kBufferDuration = 200000;  // 20 ms, in 100 ns units: two blocks of room
constexpr DWORD kWakeMs = 10;                       // the thread looks every period even when the event stays quiet
// With kIdJoint, the fixed parts of an endpoint id that parse_device_id looks for.
constexpr std::string_view kIdOpening = "{0.0.";
constexpr std::string_view kIdJoint = "}.{";
constexpr std::string_view kNotAnIdError = "not a device id of this host";
constexpr std::string_view kMismatchError = "The requested stream configuration is not supported by the device.";
constexpr std::string_view kDeviceLostText = "The requested device is no longer available.";
constexpr std::string_view kDiscontinuityText = "a discontinuity in the captured data";
constexpr WORD kPcm = 1;
constexpr WORD kIeeeFloat = 3;

// Failing HRESULTs are negative; the cast keeps their bits and changes only the type.
std::string hresult_text(HRESULT hr) { return os::system_error_text(static_cast<std::uint32_t>(hr)); }

// COM for the duration of one call or one stream thread.
class ComScope {
 public:
  // A thread already in a single-threaded apartment makes this call fail, and the destructor then
  // leaves that thread's COM alone. S_FALSE, meaning COM was already up, still counts as success
  // and needs its matching CoUninitialize. Users declare the scope first, so it is destroyed after
  // the local COM pointers.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Owns the format block that GetMixFormat allocates. put() does not free an earlier block, so fill
// each object once; a block never filled stays null, which CoTaskMemFree accepts.
class CoTaskMemFormat {
 public:
  ~CoTaskMemFormat() { CoTaskMemFree(format_); }
  WAVEFORMATEX** put() { return &format_; }
  const WAVEFORMATEX* get() const { return format_; }

 private:
  WAVEFORMATEX* format_ = nullptr;
};

// The sample format of a mix format; I32 and the like are reported so the caller can refuse them.
os::SampleFormat sample_format(const WAVEFORMATEX& format) {
  WORD tag = format.wFormatTag;
  // The size check makes sure the extension is really present before the cast reads SubFormat,
  // which lies beyond the plain WAVEFORMATEX.
  if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    // The subformat GUIDs of PCM and IEEE float carry the format tag in their first field.
    tag = static_cast<WORD>(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat.Data1);
  }
  if (tag == kIeeeFloat) return format.wBitsPerSample == 64 ? os::SampleFormat::F64 : os::SampleFormat::F32;
  if (tag == kPcm) {
    switch (format.wBitsPerSample) {
      case 8:
        return os::SampleFormat::U8;
      case 16:
        return os::SampleFormat::I16;
      // 24-bit and 32-bit PCM both land here, as do unknown tags below. callback_index has no
      // entry for I32, so build_input_stream turns such a device down.
      default:
        return os::SampleFormat::I32;
    }
  }
  return os::SampleFormat::I32;
}

// The position of the matching callback type in os::DataCallback; it must stay in step with the
// cases of WasapiStream::call(). Formats without a callback give variant_npos, which equals no
// index of a variant that holds a value.
std::size_t callback_index(os::SampleFormat format) {
  if (format == os::SampleFormat::F32) return 0;
  if (format == os::SampleFormat::I16) return 1;
  if (format == os::SampleFormat::U16) return 2;
  return std::variant_npos;
}

// Callers must test hr before using the pointer, which is empty on failure.
ComPtr<IMMDeviceEnumerator> make_enumerator(HRESULT& hr) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.put_void());
  return enumerator;
}

// After play(), pending_, block_, delivered_ and lost_ belong to the stream thread alone, so they
// need no lock. started_ belongs to the owner's side: play() and the destructor use it, the thread
// does not. Because the destructor joins the thread, a callback must not destroy its own stream.
class WasapiStream final : public os::InputStream {
 public:
  WasapiStream(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, UniqueHandle ready,
               std::size_t frame_bytes, std::size_t block_frames, std::size_t buffer_frames, os::DataCallback data,
               os::ErrorCallback error)
      : client_(std::move(client)),
        capture_(std::move(capture)),
        ready_(std::move(ready)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        frame_bytes_(frame_bytes),
        block_frames_(block_frames),
        data_(std::move(data)),
        error_(std::move(error)) {
    // Room for the worst case in drain(): a remainder shorter than one block plus a packet as
    // large as the whole endpoint buffer. Appending therefore does not reallocate on the audio
    // path.
    pending_.reserve((block_frames + buffer_frames) * frame_bytes);
    block_.resize(block_frames * frame_bytes);
  }

  // Stops and joins the thread first, so no callback runs once the destructor returns; the
  // client is stopped and released after it.
  ~WasapiStream() override {
    if (stop_.valid()) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
    if (started_) client_->Stop();
  }

  // Calling it again after a success does nothing, and it does not revive a stream whose device
  // was lost. If Start fails, started_ stays false and the call can be repeated.
  base::Result<void> play() override {
    if (started_) return base::Ok();
    if (HRESULT hr = client_->Start(); FAILED(hr)) return base::Err(hresult_text(hr));
    started_ = true;
    thread_ = std::thread([this] { run(); });
    return base::Ok();
  }

 private:
  // Being noexcept, it ends the process if a callback throws.
  void run() noexcept {
    ComScope com;
    // The stop event comes first because the wait reports the lowest signalled index, so a stop
    // wins over waiting audio.
    const HANDLE waits[] = {stop_.get(), ready_.get()};
    while (true) {
      const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kWakeMs);
      if (woke == WAIT_OBJECT_0) return;
      // After a loss the thread stays alive but idle until the stop event, so the error is
      // reported once and drain() is not called again.
      if (lost_) continue;
      if (HRESULT hr = drain(); FAILED(hr)) {
        lost_ = true;
        report(os::StreamErrorKind::DeviceLost,
               hr == AUDCLNT_E_DEVICE_INVALIDATED ? std::string(kDeviceLostText) : hresult_text(hr));
      }
    }
  }

  // Empties the endpoint buffer completely, since one wake may stand for several packets or come
  // from the timeout with none. Returns S_OK when no packet is left, or the first failure.
  HRESULT drain() {
    UINT32 packet = 0;
    for (HRESULT hr = capture_->GetNextPacketSize(&packet);; hr = capture_->GetNextPacketSize(&packet)) {
      if (FAILED(hr)) return hr;
      if (packet == 0) return S_OK;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr); FAILED(hr)) return hr;
      const std::size_t bytes = static_cast<std::size_t>(frames) * frame_bytes_;
      const std::size_t at = pending_.size();
      pending_.resize(at + bytes);  // within the room reserved at build time
      // With the silent flag set, the packet's bytes are to be ignored. Zero bytes mean silence in
      // both formats build_input_stream lets through, float and signed 16-bit.
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
        std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.end(), std::uint8_t{0});
      } else {
        std::memcpy(pending_.data() + at, data, bytes);
      }
      // The packet is already copied, so the buffer goes back to WASAPI before the callbacks run
      // and a slow callback does not hold it.
      capture_->ReleaseBuffer(frames);
      // A gap flagged before the first whole block is not reported, as the consumer has heard
      // nothing yet that it could interrupt. Later warnings arrive ahead of the block holding the
      // data after the gap.
      if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && delivered_ > 0) {
        report(os::StreamErrorKind::Warning, std::string(kDiscontinuityText));
      }
      deliver_blocks();
    }
  }

  // Hands over as many whole blocks as pending_ holds and keeps the rest for the next packet. With
  // 480-frame blocks of 8-byte frames, 1056 pending frames give two blocks of 3840 bytes and leave
  // 96 frames, 768 bytes, at the front.
  void deliver_blocks() {
    const std::size_t block_bytes = block_frames_ * frame_bytes_;
    std::size_t offset = 0;
    while (pending_.size() - offset >= block_bytes) {
      std::memcpy(block_.data(), pending_.data() + offset, block_bytes);
      offset += block_bytes;
      call(block_bytes);
      ++delivered_;
    }
    // One erase after the loop moves the remainder once, not once per block.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // Reads block_ as the type the callback takes; the format check in build_input_stream is what
  // makes that reading right. The span counts samples over all channels, so 3840 bytes of stereo
  // float give 960 values. It is valid only during the call, because the next block overwrites
  // block_.
  void call(std::size_t bytes) {
    switch (data_.index()) {
      case 0:
        std::get<0>(data_)(
            std::span<const float>(reinterpret_cast<const float*>(block_.data()), bytes / sizeof(float)));
        break;
      case 1:
        std::get<1>(data_)(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(block_.data()),
                                                         bytes / sizeof(std::int16_t)));
        break;
      case 2:
        std::get<2>(data_)(std::span<const std::uint16_t>(reinterpret_cast<const std::uint16_t*>(block_.data()),
                                                          bytes / sizeof(std::uint16_t)));
        break;
      default:
        break;
    }
  }

  void report(os::StreamErrorKind kind, std::string text) {
    if (error_) error_(os::StreamError{kind, std::move(text)});
  }

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  UniqueHandle ready_;
  UniqueHandle stop_;
  const std::size_t frame_bytes_;
  const std::size_t block_frames_;
  const os::DataCallback data_;
  const os::ErrorCallback error_;
  std::vector<std::uint8_t> pending_;  // packets not yet making a whole block
  std::vector<std::uint8_t> block_;    // the block handed to the callback
  std::uint64_t delivered_ = 0;
  bool lost_ = false;
  bool started_ = false;
  std::thread thread_;
};

class WasapiDevice final : public os::AudioDevice {
 public:
  explicit WasapiDevice(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

  base::Result<std::string> id() override {
    ComScope com;
    CoTaskMemString text;
    if (HRESULT hr = device_->GetId(text.put()); FAILED(hr)) return base::Err(hresult_text(hr));
    return base::utf8::from_utf16(to_u16(text.get()));
  }

  base::Result<os::DeviceDescription> description() override {
    ComScope com;
    ComPtr<IPropertyStore> store;
    if (HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put()); FAILED(hr)) return base::Err(hresult_text(hr));
    PROPVARIANT value;
    PropVariantInit(&value);
    HRESULT hr = store->GetValue(PKEY_Device_FriendlyName, &value);
    if (FAILED(hr)) return base::Err(hresult_text(hr));
    os::DeviceDescription description;
    // A device without a string name is no error: the description keeps its default name.
    if (value.vt == VT_LPWSTR && value.pwszVal != nullptr)
      description.name = base::utf8::from_utf16(to_u16(value.pwszVal));
    PropVariantClear(&value);
    return description;
  }

  base::Result<os::InputConfig> default_input_config() override {
    ComScope com;
    ComPtr<IAudioClient> client;
    CoTaskMemFormat format;
    if (auto opened = activate_client(client, format); !opened) return std::move(opened).take_error();
    return os::InputConfig{format.get()->nChannels, static_cast<std::uint32_t>(format.get()->nSamplesPerSec),
                           sample_format(*format.get())};
  }

  base::Result<std::unique_ptr<os::InputStream>> build_input_stream(const os::StreamRequest& request,
                                                                    os::DataCallback data,
                                                                    os::ErrorCallback error) override {
    ComScope com;
    ComPtr<IAudioClient> client;
    CoTaskMemFormat format;
    if (auto opened = activate_client(client, format); !opened) return std::move(opened).take_error();
    const WAVEFORMATEX& mix = *format.get();
    // The mix format is passed to the client as it is and nothing here converts samples, so
    // channels, rate and sample type must all match exactly.
    if (request.channels != mix.nChannels || request.sample_rate_hz != mix.nSamplesPerSec ||
        data.index() != callback_index(sample_format(mix))) {
      return base::Err(std::string(kMismatchError));
    }
    // Initialize must come before the calls below, which fail on an uninitialised client. The
    // event flag in turn requires SetEventHandle before Start. The period is 0, as shared mode
    // demands.
    if (HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0,
                                        &mix, nullptr);
        FAILED(hr)) {
      return base::Err(hresult_text(hr));
    }
    // Auto reset: each wait that returns for this event clears it.
    UniqueHandle ready(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!ready.valid()) return base::Err(os::system_error_text(last_error()));
    if (HRESULT hr = client->SetEventHandle(ready.get()); FAILED(hr)) return base::Err(hresult_text(hr));
    UINT32 buffer_frames = 0;
    // The client may allocate more than kBufferDuration asked for, so the real size is read back
    // for the stream's reserve.
    if (HRESULT hr = client->GetBufferSize(&buffer_frames); FAILED(hr)) return base::Err(hresult_text(hr));
    ComPtr<IAudioCaptureClient> capture;
    if (HRESULT hr = client->GetService(IID_IAudioCaptureClient, capture.put_void()); FAILED(hr)) {
      return base::Err(hresult_text(hr));
    }
    // The requested block length, or a hundredth of a second: 441 frames at 44100 Hz. The lower
    // bound of 1 keeps rates under 100 Hz from dividing down to an empty block.
    const std::size_t block_frames =
        request.buffer_frames.value_or(std::max<std::uint32_t>(request.sample_rate_hz / kBlocksPerSecond, 1));
    return std::unique_ptr<os::InputStream>(
        std::make_unique<WasapiStream>(std::move(client), std::move(capture), std::move(ready), mix.nBlockAlign,
                                       block_frames, buffer_frames, std::move(data), std::move(error)));
  }

 private:
  // An audio client of the device and its shared-mode mix format.
  base::Result<void> activate_client(ComPtr<IAudioClient>& client, CoTaskMemFormat& format) {
    if (HRESULT hr = device_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()); FAILED(hr)) {
      return base::Err(hresult_text(hr));
    }
    if (HRESULT hr = client->GetMixFormat(format.put()); FAILED(hr)) return base::Err(hresult_text(hr));
    return base::Ok();
  }

  ComPtr<IMMDevice> device_;
};

}  // namespace

// Null covers both a failure of COM and a system with no default capture device; the caller cannot
// tell them apart.
std::unique_ptr<os::AudioDevice> Win32AudioHost::default_input_device() {
  ComScope com;
  HRESULT hr = S_OK;
  auto enumerator = make_enumerator(hr);
  if (FAILED(hr)) return nullptr;
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()))) return nullptr;
  return std::make_unique<WasapiDevice>(std::move(device));
}

base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> Win32AudioHost::input_devices() {
  ComScope com;
  HRESULT hr = S_OK;
  auto enumerator = make_enumerator(hr);
  if (FAILED(hr)) return base::Err(hresult_text(hr));
  ComPtr<IMMDeviceCollection> collection;
  if (hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put()); FAILED(hr)) {
    return base::Err(hresult_text(hr));
  }
  UINT count = 0;
  if (hr = collection->GetCount(&count); FAILED(hr)) return base::Err(hresult_text(hr));
  std::vector<std::unique_ptr<os::AudioDevice>> devices;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // One endpoint that cannot be fetched fails the whole call; no partial list is returned.
    if (hr = collection->Item(i, device.put()); FAILED(hr)) return base::Err(hresult_text(hr));
    devices.push_back(std::make_unique<WasapiDevice>(std::move(device)));
  }
  return devices;
}

// Checks the shape only and looks up no device. The size test demands at least one character
// between the last braces: in "{0.0.1.00000000}.{}" the joint is at 15, and the length 19 does not
// exceed 15 + 3 + 1, so it is refused.
base::Result<std::string> Win32AudioHost::parse_device_id(std::string_view text) {
  const std::size_t joint = text.find(kIdJoint);
  if (!text.starts_with(kIdOpening) || joint == std::string_view::npos || !text.ends_with("}") ||
      text.size() <= joint + kIdJoint.size() + 1) {
    return base::Err(std::string(kNotAnIdError));
  }
  return std::string(text);
}

}  // namespace voxella::platform::win32
