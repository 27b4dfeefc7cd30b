/*
 * Turns each captured block into metrics, a smoothed level event and a queued block.
 * on_capture_block measures the peak while it still owns the samples, hands that peak to
 * run_meter, and moves the block into the channel last. run_meter gathers the largest peak across
 * blocks under the meter's mutex and, once an emission is due, passes it through
 * next_capture_level and sends the result as text.
 */
#include "desktop/audio/capture_level_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.h"

namespace voxella::desktop {
namespace {

constexpr float kPeakToRaw = 10.0f;
constexpr float kSilenceGate = 0.1f;
constexpr float kAboveGateSpan = 0.9f;
// Each pair of weights adds up to 1, so smoothing keeps a level within 0 to 1; a rise follows the
// input faster than a fall.
constexpr float kRiseNew = 0.7f;
constexpr float kRiseOld = 0.3f;
constexpr float kFallNew = 0.35f;
constexpr float kFallOld = 0.65f;
constexpr float kLevelFloor = 0.001f;
constexpr double kPeakScale = 1e6;
// A float's shortest form fits easily; the payload is formatted without allocating.
constexpr std::size_t kPayloadMax = 32;

}  // namespace

void CaptureLevelMeter::reset(base::Clock::time_point now) {
  last_emit = now;
  window_start = now;
  samples = 0;
  peak = 0.0f;
  level = 0.0f;
  log_budget = kLevelLogBudget;
}

// Leaves the smoothed level alone, because the next emission continues from it; window_start keeps
// the time of the last full reset.
void CaptureLevelMeter::reset_window(base::Clock::time_point now) {
  peak = 0.0f;
  samples = 0;
  last_emit = now;
}

LevelStep next_capture_level(float window_peak, float previous_level) {
  LevelStep step;
  step.raw = std::clamp(window_peak * kPeakToRaw, 0.0f, 1.0f);
  // A window peak of 0.055 gives raw 0.55 and gated 0.5; from level 0 that rises to 0.35, and a
  // silent window after it falls to 0.2275.
  step.gated = step.raw <= kSilenceGate ? 0.0f : std::clamp((step.raw - kSilenceGate) / kAboveGateSpan, 0.0f, 1.0f);
  float next = step.gated > previous_level ? kRiseNew * step.gated + kRiseOld * previous_level
                                           : kFallNew * step.gated + kFallOld * previous_level;
  // Repeated falls only approach zero, so a tiny remainder is snapped to exactly 0.
  if (next < kLevelFloor) next = 0.0f;
  step.level = next;
  return step;
}

BlockQueueSink::BlockQueueSink(BlockSender sender, const CaptureSinks& sinks,
                               std::shared_ptr<platform::os::ApplicationHandle> app)
    : sender_(std::move(sender)),
      dropped_blocks_(sinks.dropped_blocks),
      metrics_(sinks.metrics),
      saw_nonzero_(sinks.saw_nonzero),
      app_(std::move(app)) {
  meter_.lock_ignoring_poison()->reset(base::Clock::now());
}

void BlockQueueSink::reset_level_meter() {
  if (meter_.is_poisoned()) return;
  auto guard = meter_.lock_ignoring_poison();
  guard->reset(base::Clock::now());
}

void BlockQueueSink::on_capture_block(MonoBlock block) noexcept {
  const std::size_t n = block.size();
  if (metrics_ && metrics_->capture_to_first_cb_ms.load(std::memory_order_acquire) == 0) {
    metrics_->set_stage_once(metrics_->capture_to_first_cb_ms, base::Clock::now());
    // An empty first block is recorded as 1, so the metric does not read 0 once a callback has
    // come.
    core::AudioPipelineMetrics::set_value_once(metrics_->first_cb_samples, n == 0 ? 1 : n);
  }
  if (n > 0) {
    float peak = 0.0f;
    for (float s : block.samples()) peak = std::max(peak, std::fabs(s));
    if (peak > 0.0f) {
      saw_nonzero_->store(true, std::memory_order_release);
      if (metrics_) metrics_->raise_capture_peak(core::scaled_metric(static_cast<double>(peak), kPeakScale));
    }
    // Silent blocks are metered too; without them the level could not fall back to 0.
    if (app_) run_meter(peak, n);
  }
  if (!sender_.try_send(std::move(block)).sent()) dropped_blocks_->fetch_add(1, std::memory_order_relaxed);
}

void BlockQueueSink::run_meter(float block_peak, std::size_t samples) {
  // A poisoned meter is skipped; the poison flag is read without taking the lock's error path,
  // which would allocate its text.
  if (meter_.is_poisoned()) return;
  auto meter = meter_.lock_ignoring_poison();
  meter->peak = std::max(meter->peak, block_peak);
  meter->samples += samples;
  const auto now = base::Clock::now();
  if (now - meter->last_emit < kLevelEmitSpacing) return;
  if (meter->samples == 0) return;
  if (now - meter->window_start < kLevelEmitSpacing) {
    meter->reset_window(now);
    return;
  }
  const LevelStep step = next_capture_level(meter->peak, meter->level);
  meter->level = step.level;

  std::array<char, kPayloadMax> payload;
  const auto written = fmt::format_to_n(payload.data(), payload.size(), "{}", step.level);
  // Emitted while the meter lock is held, so a reset never interleaves with an emission.
  auto emitted = app_->emit(kCapsuleAudioLevelEvent, std::string_view(payload.data(), written.size));
  if (emitted) {
    if (meter->log_budget > 0) {
      base::log_linef_realtime(fmt::runtime(kLevelEmitOkLine), meter->peak, step.raw, step.gated, step.level,
                               meter->log_budget);
      --meter->log_budget;
    }
  } else {
    base::log_linef_realtime(fmt::runtime(kLevelEmitFailLine), emitted.error(), meter->peak, step.level);
    // A failure uses up the budget of success lines as well, yet is itself logged even when the
    // budget is 0.
    if (meter->log_budget > 0) --meter->log_budget;
  }
  meter->reset_window(now);
}

}  // namespace voxella::desktop
