#pragma once
// The audio capture service: one recording at a time, each on its own unnamed audio thread that
// owns the input stream, starts it, watches it and releases the device when the recording's stop
// flag is set. Between recordings a prewarm thread keeps the wanted microphone opened but not
// started ("parked"); the next recording for the same microphone is handed to that thread, which
// then only starts the stream. A hot stream silent for 200 ms after its start is replaced by a
// freshly opened one on the same block channel (self-heal). After every recording the prewarm is
// re-armed.
//
// Promises:
// - start_audio_capture returns at once; the start result (CaptureStarted or an error text) comes
//   on the returned one-shot. The service raises no error codes; the runtime chooses them.
// - At the stop flag the audio thread ends the block channel for its receiver before it drops
//   the stream, so a stream teardown that blocks never keeps the consumer waiting.
// - A start result nobody receives makes the thread stop the capture itself: nobody else holds
//   the stop flag.
// - Every wait of the threads (10 ms heal polls, 50 ms stop polls) sleeps on base::Clock, so a
//   frozen clock drives them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime/oneshot.h"
#include "core/audio/audio_pipeline_metrics.h"
#include "desktop/audio/capture_level_meter.h"
#include "desktop/audio/capture_stream.h"
#include "platform/os/application_handle.h"
#include "platform/os/audio_host_port.h"

namespace voxella::desktop {

inline constexpr std::string_view kMicPrewarmEnv = "VOXELLA_MIC_PREWARM";

inline constexpr std::string_view kPrewarmBuildFailedLine = "[audio-prewarm] 预热建流失败，按键时改走现开: {}";
inline constexpr std::string_view kPrewarmParkedLine = "[audio-prewarm] 热流就绪（已初始化、未启动）";
inline constexpr std::string_view kPrewarmDiscardedLine = "[audio-prewarm] 热流作废，释放设备";
inline constexpr std::string_view kPrewarmDeviceChangedLine = "[audio-prewarm] 目标设备已变，弃用热流改为现开";
inline constexpr std::string_view kStreamStartRefusedError = "[audio] 启动录音流失败: {}";
inline constexpr std::string_view kRecordingStartedLine = "[audio] 录音已开始: {}Hz mono (prewarm={} parked_ms={})";
inline constexpr std::string_view kAudioThreadExitLine = "[audio] 音频线程退出";
inline constexpr std::string_view kHealSilentLine = "[audio-heal] 热流 {}ms 内一个非零样本都没有 —— 弃用，现开重建";
inline constexpr std::string_view kHealOpenFailedLine = "[audio-heal] 重建失败，本次录音无流: {}";
inline constexpr std::string_view kHealRateChangedLine =
    "[audio-heal] 重建流采样率 {}Hz ≠ 原 {}Hz，放弃自愈（换率会让整段音频变调）";
inline constexpr std::string_view kHealStartedLine = "[audio-heal] 重建流已启动，音频接回同一条 channel";
inline constexpr std::string_view kHealStartFailedLine = "[audio-heal] 重建流启动失败，本次录音无流: {}";
inline constexpr std::string_view kThreadSpawnFailedError = "[audio] 启动录音线程失败: {}";

// Capacity of the block channel both callers ask for.
inline constexpr std::uint64_t kBlockChannelCapacity = 65536;
inline constexpr auto kSelfHealWindow = std::chrono::milliseconds{200};
inline constexpr auto kSelfHealPoll = std::chrono::milliseconds{10};
inline constexpr auto kStopPoll = std::chrono::milliseconds{50};
// The longest recording the block channel must hold when nobody reads it, with some margin.
inline constexpr auto kBlockChannelCoverage = std::chrono::seconds{610};
// The block period of streams built without a buffer size (the host's default).
inline constexpr auto kHostBlockPeriod = std::chrono::milliseconds{10};

// What a started capture yields to the runtime.
struct CaptureStarted {
  std::shared_ptr<std::atomic<bool>> stop_flag;  // set true to end the recording
  BlockReceiver block_receiver;                  // mono f32 blocks at `sample_rate_hz`
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_blocks;
  std::shared_ptr<core::AudioPipelineMetrics> metrics;
  std::uint32_t sample_rate_hz = 0;
  // Raised when the device was lost or the self-heal left the recording without a stream.
  std::shared_ptr<CaptureLostMark> capture_lost;
};

using CaptureStartResult = base::Result<CaptureStarted>;
using CaptureStartReceiver = base::OneShotReceiver<CaptureStartResult>;

// The prewarm switch's value: off for "0", "no", "off" and "false" (trimmed, ASCII lower case);
// on otherwise, also when blank or unset.
bool mic_prewarm_enabled(std::optional<std::string_view> value);

// The block channel's capacity for blocks of `block_period`: the asked capacity, raised when
// shorter blocks would fill it before kBlockChannelCoverage.
std::uint64_t block_channel_capacity(std::uint64_t asked, std::chrono::microseconds block_period);

// Starts a thread running `body`; an error text when the thread cannot be created.
using ThreadSpawner = std::function<base::Result<void>(std::function<void()> body)>;
// Detached std::threads, unnamed.
ThreadSpawner detached_thread_spawner();

struct AudioCaptureOptions {
  // The raw VOXELLA_MIC_PREWARM value; read once, when the first prewarm is considered.
  std::function<std::optional<std::string>()> read_prewarm_switch;
  ThreadSpawner spawn_thread = detached_thread_spawner();
};

class AudioCapture {
 public:
  // `app` absent: no level events, capture works the same.
  AudioCapture(std::shared_ptr<platform::os::AudioHostPort> host, std::shared_ptr<platform::os::ApplicationHandle> app,
               AudioCaptureOptions options = {});
  // Discards a parked stream and arms no further prewarm; recordings in flight run to their stop.
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Records the wanted microphone (none: the system default) and block capacity, and starts a
  // prewarm thread when one is needed.
  void rearm_mic_prewarm(std::uint64_t block_capacity, std::optional<std::string> device);

  // Starts a recording on the wanted microphone; the start result arrives on the receiver.
  CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity, std::optional<std::string> device);

  // Diagnostics: audio and prewarm threads alive, whether a hot stream is parked or being built.
  std::size_t live_threads() const;
  bool stream_parked() const;
  bool prewarm_pending() const;
  // Block pools and channels allocated so far; the rest were reused.
  struct BuffersMade {
    std::size_t pools = 0;
    std::size_t channels = 0;
  };
  BuffersMade buffers_made() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace voxella::desktop
