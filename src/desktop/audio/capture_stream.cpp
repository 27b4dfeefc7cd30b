/*
 * Opens an input device and connects its typed sample callback to the caller's sinks.
 * open_capture_stream resolves the device, reads its default configuration, sizes a block pool
 * from the sample rate and builds the stream with a data and an error callback. While the stream
 * runs, RecordCallback mixes each slice down to mono in pooled buffers and gives them away to the
 * block sink, whereas ProbeCallback reuses one buffer and only lends out a view of it. Both error
 * callbacks log, and the recording one also raises the mark for a lost device.
 */
#include "desktop/audio/capture_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"

namespace voxella::desktop {
namespace {

// A recording's pool holds about ten seconds of 10 ms blocks for a consumer that falls behind;
// each buffer holds 20 ms, so a host that delivers a little more than its nominal block still
// fits in one.
constexpr std::size_t kPoolBlocks = 1024;
constexpr std::uint32_t kBlockCapacityMs = 20;
constexpr std::size_t kMinBlockCapacity = 256;
constexpr std::uint32_t kMsPerSecond = 1000;

float to_f32(float s) { return s; }
float to_f32(std::int16_t s) { return static_cast<float>(s) * kSixteenBitScale; }
// Unsigned samples are shifted down by 1 after scaling, because their silence lies at mid-range
// instead of at 0.
float to_f32(std::uint16_t s) { return static_cast<float>(s) * kSixteenBitScale - 1.0f; }

// Averages the channels of each interleaved frame and returns how many frames were written. Both
// the input and the output limit that number, and a trailing partial frame is ignored: 7 stereo
// samples give 3 mono values. A channel count of 0 is treated as 1, which keeps the division
// valid.
template <class T>
std::size_t downmix(std::span<const T> in, std::uint16_t channels, std::span<float> out) {
  const std::size_t width = std::max<std::size_t>(channels, 1);
  const std::size_t frames = std::min(in.size() / width, out.size());
  if (width == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = to_f32(in[i]);
    return frames;
  }
  const float inverse = 1.0f / static_cast<float>(width);
  for (std::size_t f = 0; f < frames; ++f) {
    const T* frame = in.data() + f * width;
    float sum = 0.0f;
    for (std::size_t c = 0; c < width; ++c) sum += to_f32(frame[c]);
    out[f] = sum * inverse;
  }
  return frames;
}

// Copies every shared member of the sinks, so the stream keeps them alive as long as it runs.
template <class T>
struct RecordCallback {
  std::uint16_t channels;
  CaptureSinks sinks;
  std::shared_ptr<MonoBlockPool> pool;

  void operator()(std::span<const T> slice) const noexcept {
    // Slices that come before `active` is set or after `stop_flag` is set are discarded without
    // being counted as dropped.
    if (!sinks.active->load(std::memory_order_acquire) || sinks.stop_flag->load(std::memory_order_acquire)) return;
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::size_t frames = slice.size() / width;
    std::size_t done = 0;
    // One block per slice as a rule; a slice longer than a buffer goes on in several. An empty
    // slice still gives one (empty) block: it is a device callback like any other.
    do {
      MonoBlock block = pool->acquire();
      // An exhausted pool gives up the rest of the slice instead of waiting, and counts it as one
      // drop however many blocks were still to come.
      if (!block) {
        sinks.dropped_blocks->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      const std::size_t take = std::min(frames - done, pool->block_capacity());
      // `done` and `take` count frames while subspan counts samples, hence the factor `width`.
      // With a capacity of 960, a slice of 2000 stereo frames goes out as blocks of 960, 960 and
      // 80.
      block.set_size(downmix(slice.subspan(done * width, take * width), channels, block.buffer()));
      done += take;
      if (sinks.block_sink) sinks.block_sink->on_capture_block(std::move(block));
    } while (done < frames);
  }
};

template <class T>
struct ProbeCallback {
  std::uint16_t channels;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<ProbeBlockSink> sink;
  std::shared_ptr<std::vector<float>> scratch;  // one callback at a time per stream uses it

  void operator()(std::span<const T> slice) const noexcept {
    if (stop_flag->load(std::memory_order_acquire)) return;
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::size_t frames = slice.size() / width;
    // Unlike the recording path, an empty slice does not reach the sink at all.
    for (std::size_t done = 0; done < frames;) {
      const std::size_t take = std::min(frames - done, scratch->size());
      const std::size_t made = downmix(slice.subspan(done * width, take * width), channels, std::span<float>(*scratch));
      // The view points into the scratch buffer, which the next piece overwrites, so a sink must
      // copy whatever it wants to keep.
      if (sink) sink->on_probe_block(std::span<const float>(scratch->data(), made));
      done += take;
    }
  }
};

// Chooses the sample type at run time and wraps the matching callback. The callbacks are
// aggregates, so the arguments must come in the order of their fields. Just one case runs, so
// forwarded arguments are moved from at most once; a format without a conversion gives nullopt.
template <template <class> class Callback, class... Args>
std::optional<platform::os::DataCallback> typed_callback(platform::os::SampleFormat format, Args&&... args) {
  switch (format) {
    case platform::os::SampleFormat::F32:
      return platform::os::DataCallback{platform::os::F32DataCallback{Callback<float>{std::forward<Args>(args)...}}};
    case platform::os::SampleFormat::I16:
      return platform::os::DataCallback{platform::os::I16DataCallback{Callback<std::int16_t>{std::forward<Args>(args)...}}};
    case platform::os::SampleFormat::U16:
      return platform::os::DataCallback{platform::os::U16DataCallback{Callback<std::uint16_t>{std::forward<Args>(args)...}}};
    default:
      return std::nullopt;
  }
}

std::string_view record_error_line(platform::os::SampleFormat format) {
  if (format == platform::os::SampleFormat::I16) return kRecordErrorI16Line;
  if (format == platform::os::SampleFormat::U16) return kRecordErrorU16Line;
  // Other formats also get the float line, though typed_callback makes no data callback for them.
  return kRecordErrorF32Line;
}

std::string_view probe_error_line(platform::os::SampleFormat format) {
  if (format == platform::os::SampleFormat::I16) return kProbeErrorI16Line;
  if (format == platform::os::SampleFormat::U16) return kProbeErrorU16Line;
  return kProbeErrorF32Line;
}

// Besides filling the metric, the unknown code tells open_capture_stream that the format has no
// conversion, so these cases must match those of typed_callback.
std::uint8_t capture_fmt_code(platform::os::SampleFormat format) {
  switch (format) {
    case platform::os::SampleFormat::F32:
      return core::kCaptureFmtF32;
    case platform::os::SampleFormat::I16:
      return core::kCaptureFmtI16;
    case platform::os::SampleFormat::U16:
      return core::kCaptureFmtU16;
    default:
      return core::kCaptureFmtUnknown;
  }
}

// The first device whose id text (or description, by `match`) equals `wanted`.
template <class Match>
std::unique_ptr<platform::os::AudioDevice> first_device(platform::os::AudioHostPort& host, Match match) {
  auto devices = host.input_devices();
  // A host that cannot list its devices looks the same to the caller as one without a match.
  if (!devices) return nullptr;
  for (auto& device : *devices) {
    if (match(*device)) return std::move(device);
  }
  return nullptr;
}

}  // namespace

void CaptureLostMark::raise(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The first raise wins, so the text keeps the original cause. Writers hold the mutex, which
  // makes the relaxed load enough here.
  if (raised_.load(std::memory_order_relaxed)) return;
  text_ = std::string(text);
  // Stored after the text and with release order, so a thread that sees the flag through an
  // acquire load finds the text already written.
  raised_.store(true, std::memory_order_release);
}

std::string CaptureLostMark::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// A null block_sink is accepted: RecordCallback checks for it and then delivers nothing.
CaptureSinks make_capture_sinks(std::shared_ptr<CaptureBlockSink> block_sink) {
  CaptureSinks sinks;
  sinks.block_sink = std::move(block_sink);
  sinks.metrics = std::make_shared<core::AudioPipelineMetrics>(base::Clock::now());
  return sinks;
}

std::size_t downmix_to_mono(std::span<const float> in, std::uint16_t channels, std::span<float> out) {
  return downmix(in, channels, out);
}
std::size_t downmix_to_mono(std::span<const std::int16_t> in, std::uint16_t channels, std::span<float> out) {
  return downmix(in, channels, out);
}
std::size_t downmix_to_mono(std::span<const std::uint16_t> in, std::uint16_t channels, std::span<float> out) {
  return downmix(in, channels, out);
}

// At 48000 Hz a block holds 48000 * 20 / 1000 = 960 samples; at 8000 Hz the result of 160 is
// raised to 256.
BlockPoolShape block_pool_shape(std::uint32_t sample_rate_hz) {
  const std::size_t capacity = static_cast<std::size_t>(sample_rate_hz) * kBlockCapacityMs / kMsPerSecond;
  return BlockPoolShape{kPoolBlocks, std::max(capacity, kMinBlockCapacity)};
}

// Takes either a device id or a plain device name. A selection that parses as an id is compared
// with ids only and is not tried as a name afterwards. Null when nothing matches, which leaves the
// fallback to the caller.
std::unique_ptr<platform::os::AudioDevice> resolve_input_device(platform::os::AudioHostPort& host, std::string_view selection) {
  if (auto parsed = host.parse_device_id(selection)) {
    auto found = first_device(host, [&](platform::os::AudioDevice& device) {
      auto id = device.id();
      // A device whose id cannot be read is passed over, and the search goes on.
      return id && *id == *parsed;
    });
    if (!found) base::log_line(kParsedIdNotFoundLine);
    return found;
  }
  base::log_line(kIdParseFailedLine);
  return first_device(host, [&](platform::os::AudioDevice& device) {
    auto description = device.description();
    return description && description->name == selection;
  });
}

std::optional<platform::os::DataCallback> make_record_data_callback(platform::os::SampleFormat format, std::uint16_t channels,
                                                          const CaptureSinks& sinks,
                                                          std::shared_ptr<MonoBlockPool> pool) {
  return typed_callback<RecordCallback>(format, channels, sinks, std::move(pool));
}

platform::os::ErrorCallback make_record_error_callback(platform::os::SampleFormat format, const CaptureSinks& sinks) {
  return [line = record_error_line(format), lost = sinks.capture_lost](const platform::os::StreamError& error) {
    base::log_line(fmt::format(fmt::runtime(line), error.text));
    // Other stream errors are logged and leave the mark alone, so just a lost device is reported
    // through it.
    if (error.kind == platform::os::StreamErrorKind::DeviceLost) lost->raise(error.text);
  };
}

std::optional<platform::os::DataCallback> make_probe_data_callback(platform::os::SampleFormat format, std::uint16_t channels,
                                                         std::shared_ptr<std::atomic<bool>> stop_flag,
                                                         std::shared_ptr<ProbeBlockSink> sink, std::size_t max_frames) {
  // At least one element is needed: with an empty buffer the loop in ProbeCallback would take 0
  // frames each round and never end.
  auto scratch = std::make_shared<std::vector<float>>(std::max<std::size_t>(max_frames, 1));
  return typed_callback<ProbeCallback>(format, channels, std::move(stop_flag), std::move(sink), std::move(scratch));
}

platform::os::ErrorCallback make_probe_error_callback(platform::os::SampleFormat format) {
  return [line = probe_error_line(format)](const platform::os::StreamError& error) {
    base::log_line(fmt::format(fmt::runtime(line), error.text));
  };
}

base::Result<CaptureStreamRecord> open_capture_stream(platform::os::AudioHostPort& host,
                                                      const std::optional<std::string>& selection,
                                                      const CaptureSinks& sinks,
                                                      base::Recycler<MonoBlockPool>* pools) {
  std::unique_ptr<platform::os::AudioDevice> device;
  if (selection) {
    device = resolve_input_device(host, *selection);
    base::log_line(device ? kUsingChosenDeviceLine : kChosenDeviceFallbackLine);
  }
  // Reached both without a selection and when the chosen device was not found, so opening fails
  // here only if there is no default input either.
  if (!device) device = host.default_input_device();
  if (!device) return base::Err(std::string(kNoMicrophoneError));

  CaptureStreamRecord record;
  // An unreadable id does not stop the recording; the record's device_id then stays as it was
  // created.
  if (auto id = device->id()) record.device_id = std::move(*id);

  auto description = device->description();
  base::log_line(fmt::format(fmt::runtime(kUsingMicrophoneLine),
                             description ? std::string_view(description->name) : kUnknownDescription));

  auto config = device->default_input_config();
  if (!config) return base::Errf(kConfigUnreadableError, config.error());
  const std::string_view format_name = platform::os::sample_format_name(config->format);
  base::log_line(fmt::format(fmt::runtime(kDeviceConfigLine), config->sample_rate_hz, config->channels, format_name));

  // Stored before the format is checked, so the metrics show the unknown code even when opening
  // then fails on that format.
  if (sinks.metrics) sinks.metrics->capture_fmt.store(capture_fmt_code(config->format));
  const BlockPoolShape shape = block_pool_shape(config->sample_rate_hz);
  std::shared_ptr<MonoBlockPool> pool;
  // No buffers are set aside for a format that cannot be converted. The pool then stays null, but
  // is never used, because make_record_data_callback returns nothing and the function ends with an
  // error.
  if (capture_fmt_code(config->format) != core::kCaptureFmtUnknown) {
    pool = pools ? MonoBlockPool::create(shape.blocks, shape.block_capacity, *pools)
                 : MonoBlockPool::create(shape.blocks, shape.block_capacity);
  }
  auto data = make_record_data_callback(config->format, config->channels, sinks, std::move(pool));
  if (!data) return base::Errf(kUnsupportedFormatError, format_name);

  // Asks for the device's own channel count and rate. The callback divides slices by that channel
  // count and the pool was sized from that rate, so all three must come from the same
  // configuration.
  platform::os::StreamRequest request{config->channels, config->sample_rate_hz, std::nullopt};
  auto stream =
      device->build_input_stream(request, std::move(*data), make_record_error_callback(config->format, sinks));
  if (!stream) return base::Errf(kBuildRefusedError, stream.error());
  record.stream = std::move(*stream);
  record.sample_rate_hz = config->sample_rate_hz;
  return record;
}

}  // namespace voxella::desktop
