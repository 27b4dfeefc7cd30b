/*
 * Captures microphone audio through RtAudio and hands devices and streams to the rest of the
 * program through the os audio interfaces. The host keeps one RtAudio instance for listing
 * devices, used under a mutex, and gives the devices it returns a share of its Impl, so they can
 * outlive the host. A device only remembers a snapshot; opening a stream makes a separate RtAudio
 * instance and looks the device up again by name. The stream starts delivering after play(), with
 * data arriving in on_audio and errors in on_error, both on RtAudio's terms. Exceptions from
 * listing and opening are turned into error results or a null device.
 */
#include "platform/rtaudio/rtaudio_host.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <optional>
#include <set>

namespace voxella::platform::rtaudio {
namespace {

constexpr std::uint32_t kBlocksPerSecond = 100;  // 10 ms blocks
constexpr std::uint16_t kMaxChannels = 2;
constexpr std::string_view kIdSeparator = ":";
constexpr std::string_view kNotAnIdError = "not a device id of this host";
constexpr std::string_view kDeviceGoneError = "The requested device is no longer available.";
constexpr std::string_view kUnsupportedCallbackError = "The requested sample format is not supported by the device.";
constexpr std::string_view kInputOverflowText = "input overflow";
constexpr std::string_view kUnknownError = "unknown audio host error";

// RtAudio reports stream errors through a plain function without user data, on the stream's
// own thread; the stream that thread serves is remembered here by its data callback.
class RtStream;
// Null on a thread that has not run on_audio; on_error then falls back to live_streams().
thread_local RtStream* current_stream = nullptr;

std::mutex& live_streams_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Streams between construction and destruction. Hold live_streams_mutex() while reading or
// changing the set.
std::set<RtStream*>& live_streams() {
  static std::set<RtStream*> streams;
  return streams;
}

// Runs the call and turns whatever it throws into an error result. The return type is taken from
// the call, so the lambdas passed in spell out their base::Result type. RtAudioError is itself a
// std::exception and must be caught before it.
template <class Call>
auto guarded(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const RtAudioError& e) {
    return base::Err(e.getMessage());
  } catch (const std::exception& e) {
    return base::Err(e.what());
  } catch (...) {
    return base::Err(std::string(kUnknownError));
  }
}

// Values copied at listing time, so they stay readable after the RtAudio instance that produced
// them is gone. The rate stays 0 when the device reports no rate at all.
struct DeviceSnapshot {
  std::string name;
  std::uint16_t channels = 0;
  std::uint32_t preferred_rate_hz = 0;
};

// The input devices of one RtAudio instance, first of each name only; throws RtAudioError.
std::vector<std::pair<unsigned int, DeviceSnapshot>> list_inputs(RtAudio& rt) {
  std::vector<std::pair<unsigned int, DeviceSnapshot>> out;
  std::set<std::string> names;
  const unsigned int count = rt.getDeviceCount();
  for (unsigned int i = 0; i < count; ++i) {
    RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
    // The name is inserted last, after the other two tests have passed. An output-only device
    // therefore cannot claim a name and hide an input device that shares it.
    if (!info.probed || info.inputChannels == 0 || !names.insert(info.name).second) continue;
    std::uint32_t rate = info.preferredSampleRate;
    if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.back();
    // The channel count is capped before it is narrowed to 16 bits: a device with 8 inputs is
    // listed with 2, a mono one keeps 1.
    out.emplace_back(
        i, DeviceSnapshot{info.name,
                          static_cast<std::uint16_t>(std::min<unsigned int>(info.inputChannels, kMaxChannels)), rate});
  }
  return out;
}

std::unique_ptr<RtAudio> make_rtaudio(RtAudio::Api api) {
  auto rt = std::make_unique<RtAudio>(api);
  rt->showWarnings(false);  // warnings come back as errors and stream errors, never as stderr noise
  return rt;
}

// Owns one RtAudio instance and the callbacks it feeds. RtAudio holds this object's address as
// user data, so it must stay at one place in memory while the stream is open.
class RtStream final : public os::InputStream {
 public:
  RtStream(std::unique_ptr<RtAudio> rt, os::DataCallback data, os::ErrorCallback error, std::uint16_t channels)
      : rt_(std::move(rt)),
        data_(std::move(data)),
        error_(std::move(error)),
        channels_(std::max<std::uint16_t>(channels, 1)) {
    std::lock_guard lock(live_streams_mutex());
    live_streams().insert(this);
  }

  // Stopping has to happen in the body: data_ and error_ are declared after rt_, so they are
  // destroyed before it, and on_audio must no longer run by then. The registry lock is taken only
  // after stop and close, because an error raised inside them may reach on_error on this same
  // thread, which takes that lock too.
  ~RtStream() override {
    try {
      if (rt_->isStreamRunning()) rt_->stopStream();
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (...) {
      // The device is released with the RtAudio instance below either way.
    }
    std::lock_guard lock(live_streams_mutex());
    live_streams().erase(this);
  }

  base::Result<void> play() override {
    return guarded([&]() -> base::Result<void> {
      // A second play() on a running stream does nothing and succeeds.
      if (!rt_->isStreamRunning()) rt_->startStream();
      return base::Ok();
    });
  }

  // Called by RtAudio for each captured block. Being noexcept, it ends the process if a data
  // callback throws. The return value 0 tells RtAudio to keep the stream going.
  static int on_audio(void*, void* input, unsigned int frames, double, RtAudioStreamStatus status,
                      void* user) noexcept {
    auto* self = static_cast<RtStream*>(user);
    current_stream = self;
    // An overflow means samples were lost before this block; it is reported as a warning and the
    // block itself is still delivered.
    if ((status & RTAUDIO_INPUT_OVERFLOW) != 0) {
      self->report(os::StreamError{os::StreamErrorKind::Warning, std::string(kInputOverflowText)});
    }
    if (input == nullptr) return 0;
    // RtAudio counts frames, the callbacks get interleaved samples: 480 frames of 2 channels make
    // a span of 960.
    const std::size_t samples = static_cast<std::size_t>(frames) * self->channels_;
    // The index must agree with the format chosen in build_input_stream, 0 for float and 1 for
    // 16-bit integers, as the cast relies on it.
    switch (self->data_.index()) {
      case 0:
        std::get<0>(self->data_)(std::span<const float>(static_cast<const float*>(input), samples));
        break;
      case 1:
        std::get<1>(self->data_)(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), samples));
        break;
      default:
        break;
    }
    return 0;
  }

  static void on_error(RtAudioError::Type type, const std::string& text) {
    const bool warning = type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING;
    // Only the two warning types leave the stream usable in the port's terms; any other type is
    // reported as a lost device.
    const os::StreamError error{warning ? os::StreamErrorKind::Warning : os::StreamErrorKind::DeviceLost, text};
    if (current_stream != nullptr) {
      current_stream->report(error);
      return;
    }
    // On a thread that serves no stream the source is unknown, so each running stream gets the
    // error. The callbacks run with the lock held and must not create or destroy an RtStream here.
    std::lock_guard lock(live_streams_mutex());
    for (RtStream* stream : live_streams()) {
      if (stream->rt_->isStreamRunning()) stream->report(error);
    }
  }

 private:
  void report(const os::StreamError& error) {
    if (error_) error_(error);
  }

  std::unique_ptr<RtAudio> rt_;
  const os::DataCallback data_;
  const os::ErrorCallback error_;
  const std::uint16_t channels_;
};

}  // namespace

// Shared by the host and its devices. api and prefix do not change after the host's constructor
// and are read without the lock; mutex guards the use of rt.
struct RtAudioHost::Impl {
  RtAudio::Api api = RtAudio::LINUX_ALSA;
  std::string prefix;  // "{api}:"
  std::mutex mutex;    // RtAudio instances are not thread-safe
  std::unique_ptr<RtAudio> rt;
};

namespace {

class RtDevice final : public os::AudioDevice {
 public:
  RtDevice(std::shared_ptr<RtAudioHost::Impl> host, DeviceSnapshot snapshot)
      : host_(std::move(host)), snapshot_(std::move(snapshot)) {}

  base::Result<std::string> id() override { return host_->prefix + snapshot_.name; }

  base::Result<os::DeviceDescription> description() override {
    return os::DeviceDescription{snapshot_.name, {}, {}, {}};
  }

  base::Result<os::InputConfig> default_input_config() override {
    return os::InputConfig{snapshot_.channels, snapshot_.preferred_rate_hz, os::SampleFormat::F32};
  }

  base::Result<std::unique_ptr<os::InputStream>> build_input_stream(const os::StreamRequest& request,
                                                                    os::DataCallback data,
                                                                    os::ErrorCallback error) override {
    // Refused up front, since on_audio can serve only the first two callback alternatives.
    if (data.index() > 1) return base::Err(std::string(kUnsupportedCallbackError));
    return guarded([&]() -> base::Result<std::unique_ptr<os::InputStream>> {
      // Each stream has an RtAudio instance of its own: one instance holds one stream. Positions
      // may have moved since the listing, so the device is found again by name.
      auto rt = make_rtaudio(host_->api);
      std::optional<unsigned int> index;
      for (const auto& [i, found] : list_inputs(*rt)) {
        if (found.name == snapshot_.name) index = i;
      }
      if (!index) return base::Err(std::string(kDeviceGoneError));
      RtAudio::StreamParameters input;
      input.deviceId = *index;
      input.nChannels = request.channels;
      // Without a requested size, a block is a hundredth of the rate: 48000 Hz gives 480 frames,
      // 44100 Hz gives 441. The lower bound of 1 matters below 100 Hz, where the division gives 0,
      // which RtAudio takes as a request for the smallest buffer it can use.
      unsigned int frames =
          request.buffer_frames.value_or(std::max<std::uint32_t>(request.sample_rate_hz / kBlocksPerSecond, 1));
      const RtAudioFormat format = data.index() == 0 ? RTAUDIO_FLOAT32 : RTAUDIO_SINT16;
      // Taken before rt is moved into the stream, which owns the instance from then on.
      RtAudio& opened = *rt;
      auto stream = std::make_unique<RtStream>(std::move(rt), std::move(data), std::move(error), request.channels);
      // The stream object must exist first, as its address is passed as user data. If opening
      // throws, the unique_ptr destroys it together with its RtAudio instance. The null output
      // parameters make this capture only.
      opened.openStream(nullptr, &input, format, request.sample_rate_hz, &frames, &RtStream::on_audio, stream.get(),
                        nullptr, &RtStream::on_error);
      return std::unique_ptr<os::InputStream>(std::move(stream));
    });
  }

 private:
  std::shared_ptr<RtAudioHost::Impl> host_;
  DeviceSnapshot snapshot_;
};

}  // namespace

// An explicit Pulse or Alsa choice is kept without probing. Automatic takes Pulse only if it is
// compiled in and lists at least one device.
RtAudioHost::RtAudioHost(RtAudioBackend backend) : impl_(std::make_shared<Impl>()) {
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  const bool has_pulse = std::find(compiled.begin(), compiled.end(), RtAudio::LINUX_PULSE) != compiled.end();
  impl_->api = RtAudio::LINUX_ALSA;
  if (backend == RtAudioBackend::Pulse || (backend == RtAudioBackend::Automatic && has_pulse)) {
    impl_->api = RtAudio::LINUX_PULSE;
    if (backend == RtAudioBackend::Automatic) {
      // No server answering means no devices on that API: fall back to ALSA.
      const bool answers = [] {
        try {
          return make_rtaudio(RtAudio::LINUX_PULSE)->getDeviceCount() > 0;
        } catch (...) {
          return false;
        }
      }();
      if (!answers) impl_->api = RtAudio::LINUX_ALSA;
    }
  }
  // Built once the API is settled, because device ids start with it.
  impl_->prefix = RtAudio::getApiName(impl_->api) + std::string(kIdSeparator);
  try {
    impl_->rt = make_rtaudio(impl_->api);
  } catch (...) {
    impl_->rt.reset();  // every query then reports no device or an error
  }
}

RtAudioHost::~RtAudioHost() = default;

std::string RtAudioHost::api_name() const { return RtAudio::getApiName(impl_->api); }

// Answers null alike for a missing instance, no inputs, no match and an exception.
std::unique_ptr<os::AudioDevice> RtAudioHost::default_input_device() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->rt) return nullptr;
  try {
    const auto inputs = list_inputs(*impl_->rt);
    if (inputs.empty()) return nullptr;
    const unsigned int wanted = impl_->rt->getDefaultInputDevice();
    const std::string wanted_name = impl_->rt->getDeviceInfo(wanted).name;
    // Matched by name, not index: if the default shares its name with an earlier input,
    // list_inputs dropped it and the earlier one is returned.
    for (const auto& [index, snapshot] : inputs) {
      if (snapshot.name == wanted_name) return std::make_unique<RtDevice>(impl_, snapshot);
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> RtAudioHost::input_devices() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->rt) return base::Err(std::string(kUnknownError));
  return guarded([&]() -> base::Result<std::vector<std::unique_ptr<os::AudioDevice>>> {
    std::vector<std::unique_ptr<os::AudioDevice>> devices;
    for (auto& [index, snapshot] : list_inputs(*impl_->rt))
      devices.push_back(std::make_unique<RtDevice>(impl_, snapshot));
    return devices;
  });
}

// Checks the form only, not whether the device exists. With the prefix "pulse:", "pulse:Mic"
// passes, while "pulse:" and "alsa:Mic" are refused.
base::Result<std::string> RtAudioHost::parse_device_id(std::string_view text) {
  if (!text.starts_with(impl_->prefix) || text.size() == impl_->prefix.size())
    return base::Err(std::string(kNotAnIdError));
  return std::string(text);
}

}  // namespace voxella::platform::rtaudio
