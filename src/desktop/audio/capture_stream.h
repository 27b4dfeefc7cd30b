#pragma once
// Input devices and capture streams: finds the device a stored microphone selection names, opens
// an input stream on it with the device's default configuration (f32, i16 or u16 only), and
// supplies the typed data callbacks that turn every delivered slice into mono f32 blocks for the
// recording's block sink or the probe's meter, and the error callbacks.
//
// The selection text is never logged: "[redacted]" stands in its place. The data callbacks run on
// the audio host's stream thread and never block or allocate: blocks come from a pool made when
// the stream is opened, and a slice that finds the pool empty is dropped and counted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/audio/audio_pipeline_metrics.h"
#include "core/audio/mono_block_pool.h"
#include "platform/os/audio_host_port.h"

namespace voxella::desktop {

// Texts of device resolution and stream opening.
inline constexpr std::string_view kParsedIdNotFoundLine = "[audio] DeviceId 解析成功但设备未找到: [redacted]";
inline constexpr std::string_view kIdParseFailedLine = "[audio] DeviceId 解析失败: [redacted]";
inline constexpr std::string_view kUsingChosenDeviceLine = "[audio] 使用指定设备: [redacted]";
inline constexpr std::string_view kChosenDeviceFallbackLine = "[audio] ⚠ 指定设备 [redacted] 未找到，回退默认设备";
inline constexpr std::string_view kNoMicrophoneError = "[audio] 未找到麦克风设备";
inline constexpr std::string_view kUsingMicrophoneLine = "[audio] 使用麦克风: {}";
inline constexpr std::string_view kUnknownDescription = "unknown";
inline constexpr std::string_view kConfigUnreadableError = "[audio] 获取设备配置失败: {}";
inline constexpr std::string_view kDeviceConfigLine = "[audio] 设备配置: {}Hz, {} 通道, 格式: {}";
inline constexpr std::string_view kUnsupportedFormatError = "[audio] 不支持的采样格式: {}";
inline constexpr std::string_view kBuildRefusedError = "[audio] 创建录音流失败: {}";
// Error callbacks, per format: recording streams, then probe streams.
inline constexpr std::string_view kRecordErrorF32Line = "[audio] 采集错误(f32): {}";
inline constexpr std::string_view kRecordErrorI16Line = "[audio] 采集错误(i16): {}";
inline constexpr std::string_view kRecordErrorU16Line = "[audio] 采集错误(u16): {}";
inline constexpr std::string_view kProbeErrorF32Line = "[mic_probe] 采集错误(f32): {}";
inline constexpr std::string_view kProbeErrorI16Line = "[mic_probe] 采集错误(i16): {}";
inline constexpr std::string_view kProbeErrorU16Line = "[mic_probe] 采集错误(u16): {}";

// The pooled blocks the capture hands to the preprocessor.
using core::MonoBlock;
using core::MonoBlockPool;

// Both 16-bit formats scale by 1/32768.
inline constexpr float kSixteenBitScale = 1.0f / 32768.0f;

// Receives every mono block of a recording stream, on the stream thread; must never wait.
class CaptureBlockSink {
 public:
  virtual ~CaptureBlockSink() = default;
  virtual void on_capture_block(MonoBlock block) noexcept = 0;
};

// Receives the probe's mono samples, on the stream thread; the span is valid only during the call.
class ProbeBlockSink {
 public:
  virtual ~ProbeBlockSink() = default;
  virtual void on_probe_block(std::span<const float> samples) noexcept = 0;
};

// Raised once when a recording's stream is lost (the device went away), holding the host's text,
// so a lost device does not read as a silent recording.
class CaptureLostMark {
 public:
  void raise(std::string_view text);
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  std::string text() const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  std::string text_;
};

// The shared objects of one capture stream, held by its data callback and by the audio thread.
struct CaptureSinks {
  std::shared_ptr<CaptureBlockSink> block_sink;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_blocks = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<core::AudioPipelineMetrics> metrics;
  std::shared_ptr<std::atomic<bool>> saw_nonzero = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureLostMark> capture_lost = std::make_shared<CaptureLostMark>();
};

// Sinks with fresh flags, counters and a metrics record stamped now.
CaptureSinks make_capture_sinks(std::shared_ptr<CaptureBlockSink> block_sink);

// What `open_capture_stream` yields: the stream, built and not started, its device's id text
// (none when the host cannot give one) and the device's default sample rate.
struct CaptureStreamRecord {
  std::unique_ptr<platform::os::InputStream> stream;
  std::optional<std::string> device_id;
  std::uint32_t sample_rate_hz = 0;
};

// The device a selection names: a text that parses as a device id matches device ids only;
// any other text matches a description exactly (letter case included).
std::unique_ptr<platform::os::AudioDevice> resolve_input_device(platform::os::AudioHostPort& host,
                                                                std::string_view selection);

// Opens the selected device (the default one without a selection, or when the selection is not
// found) for a recording whose blocks go to `sinks`; stores the `capture_fmt` code in its metrics.
// With `pools`, the stream's block pool is the one kept there when it has the shape needed.
base::Result<CaptureStreamRecord> open_capture_stream(platform::os::AudioHostPort& host,
                                                      const std::optional<std::string>& selection,
                                                      const CaptureSinks& sinks,
                                                      base::Recycler<MonoBlockPool>* pools = nullptr);

// The typed callbacks of a recording stream on a device of `format` and `channels`: gated by
// `active` and `stop_flag`, converted, down-mixed, and handed to the block sink in blocks of
// `pool`. None for a format other than f32, i16 and u16.
std::optional<platform::os::DataCallback> make_record_data_callback(platform::os::SampleFormat format,
                                                                    std::uint16_t channels, const CaptureSinks& sinks,
                                                                    std::shared_ptr<MonoBlockPool> pool);
platform::os::ErrorCallback make_record_error_callback(platform::os::SampleFormat format, const CaptureSinks& sinks);

// The probe's callbacks: gated by its stop flag; `max_frames` bounds one hand-off (longer slices
// are handed on in parts) and sizes the buffer allocated here.
std::optional<platform::os::DataCallback> make_probe_data_callback(platform::os::SampleFormat format,
                                                                   std::uint16_t channels,
                                                                   std::shared_ptr<std::atomic<bool>> stop_flag,
                                                                   std::shared_ptr<ProbeBlockSink> sink,
                                                                   std::size_t max_frames);
platform::os::ErrorCallback make_probe_error_callback(platform::os::SampleFormat format);

// Converts interleaved samples to mono f32 into `out`: 16-bit formats scaled by 1/32768 (u16
// offset by −1), frames of `channels` averaged, a trailing partial frame dropped. Writes at most
// out.size() frames and returns how many it wrote.
std::size_t downmix_to_mono(std::span<const float> in, std::uint16_t channels, std::span<float> out);
std::size_t downmix_to_mono(std::span<const std::int16_t> in, std::uint16_t channels, std::span<float> out);
std::size_t downmix_to_mono(std::span<const std::uint16_t> in, std::uint16_t channels, std::span<float> out);

// Size of the block pool of a recording stream at `sample_rate_hz`.
struct BlockPoolShape {
  std::size_t blocks = 0;
  std::size_t block_capacity = 0;
};
BlockPoolShape block_pool_shape(std::uint32_t sample_rate_hz);

}  // namespace voxella::desktop
