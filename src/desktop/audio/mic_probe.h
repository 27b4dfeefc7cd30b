#pragma once
// The microphone level probe: a live level of one microphone for the settings pages and the tray
// popup without a recording. Each probe opens its device on an unnamed thread of its own, meters
// the input with an adaptive noise gate and emits "microphone_probe_level" about every 80 ms
// until its stop flag is set. Starting a probe stops the one before; the two may overlap for up
// to 50 ms, and their events differ in `probe_id`.
//
// Promises:
// - The probe never touches a recording's block channel or metrics.
// - A probe that cannot open its device emits one event with level 0, peak 0 and the reason under
//   "error", so a page can tell a broken microphone from a quiet room, then ends.
// - Emissions from the stream callback format into a buffer reserved when the probe starts and
//   log through the real-time line buffer: the callback never allocates.
// - The probe thread's 50 ms steps sleep on base::Clock, so a frozen clock drives them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "base/sync.h"
#include "desktop/audio/audio_capture.h"
#include "desktop/audio/capture_stream.h"
#include "platform/os/application_handle.h"
#include "platform/os/audio_host_port.h"

namespace voxella::desktop {

inline constexpr std::string_view kMicProbeLevelEvent = "microphone_probe_level";
inline constexpr std::string_view kProbeStatePoisonedError = "[mic_probe] 状态锁中毒";
inline constexpr std::string_view kProbeThreadSpawnFailedError = "[mic_probe] 启动探测线程失败: {}";
inline constexpr std::string_view kProbeDeviceNotFound = "设备未找到";
inline constexpr std::string_view kProbeNoDefaultDevice = "未找到默认麦克风";
inline constexpr std::string_view kProbeConfigUnreadable = "设备配置不可用: {}";
inline constexpr std::string_view kProbeUnsupportedFormat = "不支持的采样格式: {}";
inline constexpr std::string_view kProbeBuildRefused = "创建录音流失败: {}";
inline constexpr std::string_view kProbeStartRefused = "启动录音流失败: {}";
inline constexpr std::string_view kProbeStartedLine = "[mic_probe] probe_id={} 已启动";
inline constexpr std::string_view kProbeExitedLine = "[mic_probe] probe_id={} 已退出";
inline constexpr std::string_view kProbeFallbackLine = "[mic_probe] probe_id={} 启动失败: {}";
inline constexpr std::string_view kProbeFallbackEmitFailedLine = "[mic_probe] emit 失败兜底事件失败: {}";
inline constexpr std::string_view kProbeEmitFailedLine = "[mic_probe] emit 失败: {}";
inline constexpr std::string_view kProbeIdleEmitFailedLine = "[mic_probe] idle emit 失败: {}";

inline constexpr auto kProbeLoopStep = std::chrono::milliseconds{50};
inline constexpr auto kProbeEmitSpacing = std::chrono::milliseconds{80};
inline constexpr auto kProbeWarmUp = std::chrono::milliseconds{200};

// The payload of "microphone_probe_level". `device_id` is the id the probe was started with ("" is
// kept; none is null); `error` only on the one event of a probe that could not open its device.
struct MicProbeLevel {
  std::uint64_t probe_id = 0;
  std::optional<std::string_view> device_id;
  float level = 0.0f;
  float peak = 0.0f;
  std::optional<std::string_view> error;
};
// Keys in the order probe_id, device_id, level, peak[, error]; the two levels in the f32 form.
void write_json(std::string& out, const MicProbeLevel& level);

// The level of one probe, shared by its thread and its stream callback under the meter's mutex.
struct ProbeMeter {
  explicit ProbeMeter(base::Clock::time_point now) : last_emit(now), last_decay(now), start(now) {}

  base::Clock::time_point last_emit;
  base::Clock::time_point last_decay;
  base::Clock::time_point start;
  std::uint64_t samples = 0;
  float peak = 0.0f;
  float level = 0.0f;
  float peak_hold = 0.0f;
  float noise_floor = 0.02f;

  void reset_window(base::Clock::time_point now);
  // Lets the peak hold sink by 2^(−ms/1200) for the time since the last decay.
  void decay_peak_hold(base::Clock::time_point now);
};

// The running probe's sink: the meter, and the emits of both the callback and the probe thread.
class ProbeLevelSink final : public ProbeBlockSink {
 public:
  ProbeLevelSink(std::shared_ptr<platform::os::ApplicationHandle> app, std::uint64_t probe_id,
                 std::optional<std::string> device_id);

  void on_probe_block(std::span<const float> samples) noexcept override;
  // The probe thread's step: an idle emission when nothing was emitted for 80 ms.
  void idle_step() noexcept;
  // The one event of a probe that could not open its device, with its reason.
  void emit_fallback(std::string_view message);

  base::Mutex<ProbeMeter>& meter() { return meter_; }

 private:
  // Called with the meter locked; formats into the reserved payload buffer.
  base::Result<void> emit_locked(ProbeMeter& meter);

  std::shared_ptr<platform::os::ApplicationHandle> app_;
  const std::uint64_t probe_id_;
  const std::optional<std::string> device_id_;
  base::Mutex<ProbeMeter> meter_;
  std::string payload_;  // reserved once; written only under the meter lock
};

// One process's probe bookkeeping: the last id handed out and the running probe's stop flag.
struct MicProbeState {
  std::uint64_t last_probe_id = 0;  // ids start at 1 and count failed probes too
  std::shared_ptr<std::atomic<bool>> probe_stop;
};

struct MicProbeOptions {
  ThreadSpawner spawn_thread = detached_thread_spawner();
};

// The probe service the application services hold: the host it opens devices on, the handle it
// emits through and the state behind its own mutex.
class MicProbe {
 public:
  MicProbe(std::shared_ptr<platform::os::AudioHostPort> host, std::shared_ptr<platform::os::ApplicationHandle> app,
           MicProbeOptions options = {});

  base::Mutex<MicProbeState>& state() { return core_->state; }
  // Probe threads still running (diagnostics, tests).
  std::size_t live_threads() const { return core_->live_threads.load(); }

  struct Core {
    std::shared_ptr<platform::os::AudioHostPort> host;
    std::shared_ptr<platform::os::ApplicationHandle> app;
    MicProbeOptions options;
    base::Mutex<MicProbeState> state;
    std::atomic<std::size_t> live_threads{0};
  };

 private:
  friend base::Result<std::uint64_t> start_mic_probe(MicProbe& probe, std::optional<std::string> device_id);
  std::shared_ptr<Core> core_;
};

// Stops the running probe, if any, and starts the next one for `device_id` (none or "": the
// default device); answers its id.
base::Result<std::uint64_t> start_mic_probe(MicProbe& probe, std::optional<std::string> device_id);
// Stops the running probe; nothing when none runs.
void stop_mic_probe(MicProbe& probe);

// The probe thread's body: opens the device, runs until `stop`, releases the device.
void run_mic_probe(platform::os::AudioHostPort& host, std::shared_ptr<platform::os::ApplicationHandle> app,
                   std::shared_ptr<std::atomic<bool>> stop, std::uint64_t probe_id,
                   std::optional<std::string> device_id);

}  // namespace voxella::desktop
