#pragma once
// The sink of every mono block of a recording stream: first-callback diagnostics and the capture
// peak in the pipeline metrics, the non-zero flag the self-heal watches, the capsule's smoothed
// input level (at most one "capsule_audio_level" every 80 ms), then the block offered to the
// recording's block channel without waiting.
//
// Runs on the audio host's stream thread and never waits for the consumer: a block the channel
// refuses (full, or receiver gone) is dropped and counted. Its log lines go through the real-time
// line buffer. The meter's mutex is shared only with the audio thread's resets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "base/sync.h"
#include "core/audio/audio_pipeline_metrics.h"
#include "desktop/audio/capture_stream.h"
#include "platform/os/application_handle.h"

namespace voxella::desktop {

inline constexpr std::string_view kCapsuleAudioLevelEvent = "capsule_audio_level";
inline constexpr std::string_view kLevelEmitOkLine =
    "[audio] level emit ok: block_peak={:.4f} raw={:.4f} gated={:.3f} level={:.3f} (#{} more)";
inline constexpr std::string_view kLevelEmitFailLine = "[audio] level emit FAIL: {} (block_peak={:.4f} level={:.3f})";

inline constexpr auto kLevelEmitSpacing = std::chrono::milliseconds{80};
inline constexpr std::uint32_t kLevelLogBudget = 3;

// The smoothed level of one capture stream and its emission window.
struct CaptureLevelMeter {
  base::Clock::time_point last_emit{};
  base::Clock::time_point window_start{};
  std::uint64_t samples = 0;
  float peak = 0.0f;
  float level = 0.0f;
  std::uint32_t log_budget = kLevelLogBudget;

  // At creation, when the recording's stream starts and when a rebuilt stream starts.
  void reset(base::Clock::time_point now);
  // After every emission attempt, and when the meter is read too early.
  void reset_window(base::Clock::time_point now);
};

// The next level from a window peak and the previous level: gated, rescaled and smoothed.
struct LevelStep {
  float raw = 0.0f;
  float gated = 0.0f;
  float level = 0.0f;
};
LevelStep next_capture_level(float window_peak, float previous_level);

// The block channel of a recording: mono blocks at the device rate.
using BlockSender = base::Sender<MonoBlock>;
using BlockReceiver = base::Receiver<MonoBlock>;

// The sink of one capture stream; `app` absent means no meter and no events.
class BlockQueueSink final : public CaptureBlockSink {
 public:
  BlockQueueSink(BlockSender sender, const CaptureSinks& sinks, std::shared_ptr<platform::os::ApplicationHandle> app);

  void on_capture_block(MonoBlock block) noexcept override;

  // Resets the meter to now, unless its lock is poisoned.
  void reset_level_meter();
  // Ends the channel for its receiver, though the stream's callback may still hold this sink.
  void close_channel() { sender_.close(); }
  // The recording's consumer dropped its receiver (or never took the start result holding it).
  bool consumer_gone() const { return sender_.receiver_gone(); }

  base::Mutex<CaptureLevelMeter>& level_meter() { return meter_; }

 private:
  void run_meter(float peak, std::size_t samples);

  BlockSender sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_blocks_;
  std::shared_ptr<core::AudioPipelineMetrics> metrics_;
  std::shared_ptr<std::atomic<bool>> saw_nonzero_;
  std::shared_ptr<platform::os::ApplicationHandle> app_;
  base::Mutex<CaptureLevelMeter> meter_;
};

}  // namespace voxella::desktop
