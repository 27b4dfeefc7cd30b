#pragma once
// The audio input family: the capture devices of one audio host and the input streams opened on
// them. Shaped like the small audio library the program captures through: a default input device,
// the list of input devices, device ids with a text form, a description, a default input
// configuration, and input streams built from a configuration and two callbacks, then played.
//
// Every failure comes back as the library's display text. The data and error callbacks run on
// the host's own stream thread, one call at a time per stream; they must never block. Destroying
// a stream stops its callbacks (none runs after the destructor returns) and releases the device.
// Header-only, like every port, so layers that only see the interface need not link an
// implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace voxella::platform::os {

// Sample formats a device may report; the program captures only F32, I16 and U16.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The library's short name of a format: "i16", "f32", ...
constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
  }
  return "unknown";
}

// What the device is, when the platform knows it.
enum class DeviceKind { Speaker, Microphone, Headphones, Headset, Earpiece, Handset, HearingAid, Dock, Tuner, Virtual };

// How the device is attached, in the platform's classification order; Unknown when the platform
// reports a type it does not classify.
enum class DeviceConnection {
  BuiltIn,
  Usb,
  Bluetooth,
  Pci,
  FireWire,
  Thunderbolt,
  Hdmi,
  Line,
  Spdif,
  Network,
  Virtual,
  DisplayPort,
  Aggregate,
  Unknown,
};

struct DeviceDescription {
  std::string name;
  std::optional<std::string> manufacturer;
  std::optional<DeviceKind> kind;
  std::optional<DeviceConnection> connection;
};

// A device's default input configuration.
struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate_hz = 0;
  SampleFormat format = SampleFormat::F32;
};

// What a stream is built with. No buffer size asks for the host's default (10 ms blocks).
struct StreamRequest {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate_hz = 0;
  std::optional<std::uint32_t> buffer_frames;
};

// One delivery of interleaved samples in the stream's own format. The span is valid only during
// the call.
using F32DataCallback = std::function<void(std::span<const float>)>;
using I16DataCallback = std::function<void(std::span<const std::int16_t>)>;
using U16DataCallback = std::function<void(std::span<const std::uint16_t>)>;
using DataCallback = std::variant<F32DataCallback, I16DataCallback, U16DataCallback>;

// A stream error: a warning (an overrun, a glitch; the stream goes on) or the loss of the stream
// (the device went away; no data follows).
enum class StreamErrorKind { Warning, DeviceLost };
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Warning;
  std::string text;
};
using ErrorCallback = std::function<void(const StreamError&)>;

// A built input stream. Built streams deliver nothing until play(); the destructor stops the
// callbacks and releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual base::Result<void> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The device id's text form; equal texts mean the same device.
  virtual base::Result<std::string> id() = 0;
  virtual base::Result<DeviceDescription> description() = 0;
  virtual base::Result<InputConfig> default_input_config() = 0;
  // `data` must take the format of the request's device (a callback of another format is refused).
  virtual base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamRequest& request, DataCallback data,
                                                                        ErrorCallback error) = 0;
};

class AudioHostPort {
 public:
  virtual ~AudioHostPort() = default;
  // The system's default input device, or none.
  virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
  // Every input device, in the host's order.
  virtual base::Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() = 0;
  // Parses a text as a device id of this host; the result is the id's text form. Only texts in
  // this host's id form parse; a plain device name does not.
  virtual base::Result<std::string> parse_device_id(std::string_view text) = 0;
};

}  // namespace voxella::platform::os
