/*
 * Runs short-lived microphone probes that turn input samples into smoothed level events.
 * start_mic_probe raises the previous probe's stop flag and spawns a thread for run_mic_probe,
 * which opens the device and then loops until its own flag is set. Samples arrive on the stream
 * thread in on_probe_block, which meters them in windows, while the loop calls idle_step to fade
 * the level when no block has led to an emission. Both sides share one ProbeMeter under its mutex,
 * and its last_emit time decides which of them emits next.
 */
#include "desktop/audio/mic_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/json/writer.h"
#include "base/log.h"
#include "desktop/audio/audio_threads.h"

namespace voxella::desktop {
namespace {

using base::Clock;

constexpr float kPeakHoldHalfLifeMs = 1200.0f;
constexpr float kProbeMsPerSecond = 1000.0f;
constexpr float kSilenceFloor = 0.0001f;  // peak hold and idle level below it read as 0
constexpr float kFloorWeightAbove = 0.02f;
constexpr float kFloorWeightAtOrBelow = 0.3f;
constexpr float kGateOfFloor = 2.5f;
constexpr float kMinGate = 0.012f;
constexpr float kGainAboveGate = 12.0f;
constexpr float kProbeRiseNew = 0.7f;
constexpr float kProbeRiseOld = 0.3f;
constexpr float kProbeFallNew = 0.3f;
constexpr float kProbeFallOld = 0.7f;
constexpr float kProbeLevelFloor = 0.001f;
constexpr float kIdleDecay = 0.85f;
// Room of the payload beyond the device id: the keys, an id and two levels.
constexpr std::size_t kPayloadRoom = 128;
// The probe hands its callback at most this many frames at a time (longer slices in parts).
constexpr std::uint32_t kProbeBlockMs = 100;
constexpr std::string_view kProbeThreadFailedLine = "[mic_probe] probe thread failed: {}";

}  // namespace

void write_json(std::string& out, const MicProbeLevel& level) {
  base::json::ObjectWriter object(out);
  object.field("probe_id", level.probe_id)
      .field("device_id", level.device_id)
      .field("level", level.level)
      .field("peak", level.peak)
      .field_if_present("error", level.error);
  object.end();
}

// Clears only what belongs to one window; level, peak_hold and noise_floor carry over, since each
// is smoothed from its previous value.
void ProbeMeter::reset_window(Clock::time_point now) {
  peak = 0.0f;
  samples = 0;
  last_emit = now;
}

void ProbeMeter::decay_peak_hold(Clock::time_point now) {
  const float elapsed_ms = std::chrono::duration<float>(now - last_decay).count() * kProbeMsPerSecond;
  // Without a positive time step there is nothing to decay, and last_decay stays where it is.
  if (elapsed_ms <= 0.0f) return;
  // The decay depends on elapsed time, not on the number of calls, so block size does not change
  // it: 0.8 sinks to 0.4 after 1200 ms, whether in one step or many.
  peak_hold *= std::exp2(-elapsed_ms / kPeakHoldHalfLifeMs);
  if (peak_hold < kSilenceFloor) peak_hold = 0.0f;
  last_decay = now;
}

ProbeLevelSink::ProbeLevelSink(std::shared_ptr<platform::os::ApplicationHandle> app, std::uint64_t probe_id,
                               std::optional<std::string> device_id)
    : app_(std::move(app)), probe_id_(probe_id), device_id_(std::move(device_id)), meter_(ProbeMeter(Clock::now())) {
  // An escaped id is at most six bytes per byte of the id.
  payload_.reserve(kPayloadRoom + 6 * (device_id_ ? device_id_->size() : 0));
}

base::Result<void> ProbeLevelSink::emit_locked(ProbeMeter& meter) {
  // Without an application handle the metering still runs and the emission counts as a success.
  if (!app_) return base::Ok();
  // Clearing the string keeps its reserved capacity, so formatting on the stream thread reuses the
  // same buffer.
  payload_.clear();
  write_json(payload_, MicProbeLevel{probe_id_, device_id_, meter.level, meter.peak_hold, std::nullopt});
  return app_->emit(kMicProbeLevelEvent, payload_);
}

void ProbeLevelSink::on_probe_block(std::span<const float> samples) noexcept {
  if (samples.empty()) return;
  if (meter_.is_poisoned()) return;
  auto meter = meter_.lock_ignoring_poison();
  // The running peak must be the first argument: std::max returns it when the comparison with a
  // NaN sample is false, so such a sample cannot spoil the window.
  for (float s : samples) meter->peak = std::max(meter->peak, std::fabs(s));
  meter->samples += samples.size();
  const auto now = Clock::now();
  meter->decay_peak_hold(now);
  // Until the spacing has passed, blocks only add to the window, so a short burst between two
  // emissions still shows in the next one.
  if (now - meter->last_emit < kProbeEmitSpacing) return;
  if (meter->samples == 0) return;
  // Windows that end during the warm-up are thrown away before they can touch the level or the
  // noise floor. Resetting also moves last_emit, which holds back idle_step for another 80 ms.
  if (now - meter->start < kProbeWarmUp) {
    meter->reset_window(now);
    return;
  }
  // The floor follows loud windows slowly and quiet ones quickly, so speech hardly raises it while
  // a quieter room lowers it soon. From 0.02, a peak of 0.1 moves it only to 0.0216.
  const float k = meter->peak > meter->noise_floor ? kFloorWeightAbove : kFloorWeightAtOrBelow;
  meter->noise_floor = meter->peak * k + meter->noise_floor * (1.0f - k);
  // The gate uses the floor just updated: 0.0216 gives 0.054. The fixed minimum takes over once
  // the floor is below 0.0048.
  const float gate = std::max(meter->noise_floor * kGateOfFloor, kMinGate);
  // The square root lifts small excesses over the gate. A peak of 0.1 with a gate of 0.054 gives
  // sqrt(0.046 * 12), about 0.74, and full scale is reached about 0.083 above the gate.
  const float raw =
      meter->peak <= gate ? 0.0f : std::clamp(std::sqrt((meter->peak - gate) * kGainAboveGate), 0.0f, 1.0f);
  // Rises are quick and falls slow: a raw 0.74 lifts a level of 0 to about 0.52, and a silent
  // window after that leaves about 0.36.
  float next = raw > meter->level ? kProbeRiseNew * raw + kProbeRiseOld * meter->level
                                  : kProbeFallNew * raw + kProbeFallOld * meter->level;
  if (next < kProbeLevelFloor) next = 0.0f;
  meter->level = next;
  meter->peak_hold = std::max(meter->peak_hold, meter->level);
  // Emitted while the meter lock is held, so the probe thread's idle emission never interleaves.
  if (auto emitted = emit_locked(*meter); !emitted)
    base::log_linef_realtime(fmt::runtime(kProbeEmitFailedLine), emitted.error());
  // The window restarts even when the emit failed, so a failing receiver is tried again after the
  // next spacing, not on every block.
  meter->reset_window(now);
}

void ProbeLevelSink::idle_step() noexcept {
  auto locked = meter_.lock();
  if (!locked) return;
  ProbeMeter& meter = **locked;
  const auto now = Clock::now();
  // A callback that emitted recently makes this step do nothing. When no blocks arrive, the 50 ms
  // steps let an idle emission through on about every second step.
  if (now - meter.last_emit < kProbeEmitSpacing) return;
  meter.decay_peak_hold(now);
  meter.level *= kIdleDecay;
  if (meter.level < kSilenceFloor) meter.level = 0.0f;
  if (auto emitted = emit_locked(meter); !emitted)
    base::log_linef(fmt::runtime(kProbeIdleEmitFailedLine), emitted.error());
  // Only the emission time moves here; peak and samples gathered by the callback stay for its next
  // window.
  meter.last_emit = now;
}

void ProbeLevelSink::emit_fallback(std::string_view message) {
  base::log_linef(fmt::runtime(kProbeFallbackLine), probe_id_, message);
  if (!app_) return;
  // A local buffer is used because this runs without the meter lock, which payload_ requires.
  std::string payload;
  write_json(payload, MicProbeLevel{probe_id_, device_id_, 0.0f, 0.0f, message});
  if (auto emitted = app_->emit(kMicProbeLevelEvent, payload); !emitted)
    base::log_linef(fmt::runtime(kProbeFallbackEmitFailedLine), emitted.error());
}

// Each failure before the loop ends the probe with one fallback event. A stop flag already set at
// the start does not prevent opening the device; the loop is then left at its first test.
void run_mic_probe(platform::os::AudioHostPort& host, std::shared_ptr<platform::os::ApplicationHandle> app,
                   std::shared_ptr<std::atomic<bool>> stop, std::uint64_t probe_id,
                   std::optional<std::string> device_id) {
  auto sink = std::make_shared<ProbeLevelSink>(std::move(app), probe_id, device_id);
  std::unique_ptr<platform::os::AudioDevice> device;
  if (device_id && !device_id->empty()) {
    device = resolve_input_device(host, *device_id);
    // A named device that is missing ends the probe instead of falling back to the default, so the
    // level shown is never that of another microphone.
    if (!device) return sink->emit_fallback(kProbeDeviceNotFound);
  } else {
    device = host.default_input_device();
    if (!device) return sink->emit_fallback(kProbeNoDefaultDevice);
  }
  auto config = device->default_input_config();
  if (!config) return sink->emit_fallback(fmt::format(fmt::runtime(kProbeConfigUnreadable), config.error()));

  // The meter is made afresh here, so the warm-up counts from just before the stream is built.
  *sink->meter().lock_ignoring_poison() = ProbeMeter(Clock::now());
  // At 48000 Hz this is 4800 frames. Widening before the multiplication keeps a high rate from
  // overflowing 32 bits.
  const std::size_t max_frames = static_cast<std::size_t>(config->sample_rate_hz) * kProbeBlockMs / 1000;
  auto data = make_probe_data_callback(config->format, config->channels, stop, sink, max_frames);
  if (!data) {
    return sink->emit_fallback(
        fmt::format(fmt::runtime(kProbeUnsupportedFormat), platform::os::sample_format_name(config->format)));
  }
  platform::os::StreamRequest request{config->channels, config->sample_rate_hz, std::nullopt};
  auto stream = device->build_input_stream(request, std::move(*data), make_probe_error_callback(config->format));
  if (!stream) return sink->emit_fallback(fmt::format(fmt::runtime(kProbeBuildRefused), stream.error()));
  if (auto played = (*stream)->play(); !played) {
    sink->emit_fallback(fmt::format(fmt::runtime(kProbeStartRefused), played.error()));
    return;
  }
  base::log_linef(fmt::runtime(kProbeStartedLine), probe_id);
  // The acquire load pairs with the release store of whoever stops the probe. The flag is tested
  // once per step, so stopping takes up to about one step.
  while (!stop->load(std::memory_order_acquire)) {
    base::block_for(kProbeLoopStep);
    sink->idle_step();
  }
  // The stream is released before the exit line is logged, and before `device`, from which it was
  // built.
  stream->reset();
  base::log_linef(fmt::runtime(kProbeExitedLine), probe_id);
}

MicProbe::MicProbe(std::shared_ptr<platform::os::AudioHostPort> host,
                   std::shared_ptr<platform::os::ApplicationHandle> app, MicProbeOptions options)
    : core_(std::make_shared<Core>()) {
  core_->host = std::move(host);
  core_->app = std::move(app);
  core_->options = std::move(options);
  // An empty spawner passed in the options is replaced, so start_mic_probe can call it without a
  // check.
  if (!core_->options.spawn_thread) core_->options.spawn_thread = detached_thread_spawner();
}

base::Result<std::uint64_t> start_mic_probe(MicProbe& probe, std::optional<std::string> device_id) {
  const std::shared_ptr<MicProbe::Core>& core = probe.core_;
  // The lock is held until return, so concurrent starts run one after another, and each sees the
  // stop flag the one before stored.
  auto locked = core->state.lock();
  if (!locked) return base::Err(std::string(kProbeStatePoisonedError));
  MicProbeState& state = **locked;
  // The old probe is told to stop but not waited for. Taking its flag out of the state also means
  // that a failed spawn below leaves no probe registered.
  if (state.probe_stop) std::exchange(state.probe_stop, nullptr)->store(true, std::memory_order_release);
  const std::uint64_t id = ++state.last_probe_id;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread's copy of `core` keeps the host, the handle and the thread counter alive even if
  // the MicProbe object goes first.
  auto spawned = spawn_counted_thread(core->options.spawn_thread, core->live_threads, kProbeThreadFailedLine,
                                      [core, stop, id, device_id = std::move(device_id)] {
                                        run_mic_probe(*core->host, core->app, stop, id, device_id);
                                      });
  if (!spawned) return base::Errf(kProbeThreadSpawnFailedError, spawned.error());
  // Stored only after a successful spawn, so a flag in the state belongs to a thread that was
  // really started.
  state.probe_stop = std::move(stop);
  return id;
}

void stop_mic_probe(MicProbe& probe) {
  auto locked = probe.state().lock();
  if (!locked) return;
  // Taking the flag out makes a second stop a no-op. The call returns without waiting for the
  // thread to release the device.
  if (auto stop = std::exchange((*locked)->probe_stop, nullptr)) stop->store(true, std::memory_order_release);
}

}  // namespace voxella::desktop
