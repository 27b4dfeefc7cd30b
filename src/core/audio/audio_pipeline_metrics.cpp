/*
 * Records when a capture stream reaches each stage, along with its levels, in atomics that several
 * threads may write without locks. Stage times are measured from creation less the capture offset
 * and written by compare-and-swap from zero, so later arrivals leave them alone. The offset has to
 * be stored before the first stage is recorded, since recorded times aren't adjusted afterwards.
 */
#include "core/audio/audio_pipeline_metrics.h"

#include <cmath>
#include <limits>

namespace voxella::core {

std::string_view capture_format_label(std::uint8_t code) {
  switch (code) {
    case kCaptureFmtF32: return "f32";
    case kCaptureFmtI16: return "i16";
    case kCaptureFmtU16: return "u16";
    default: return "unknown";
  }
}

std::uint64_t AudioPipelineMetrics::capture_relative_ms(TimePoint now) const {
  std::uint64_t elapsed_ms = 0;
  if (now > created_at) {
    elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - created_at).count());
  }
  const std::uint64_t offset = capture_start_offset_ms.load(std::memory_order_relaxed);
  // Compared first because the unsigned subtraction would wrap. With offset 120, a stage at 200 ms
  // reads 80 and one at 100 ms reads 1.
  const std::uint64_t value = elapsed_ms > offset ? elapsed_ms - offset : 0;
  return value == 0 ? 1 : value;
}

bool AudioPipelineMetrics::set_stage_once(std::atomic<std::uint64_t>& field, TimePoint now) {
  // Reading first keeps the clock arithmetic off the hot path once the stage is recorded.
  if (field.load(std::memory_order_relaxed) != 0) return false;
  return set_value_once(field, capture_relative_ms(now));
}

bool AudioPipelineMetrics::set_value_once(std::atomic<std::uint64_t>& field, std::uint64_t value) {
  std::uint64_t expected = 0;
  // The strong form doesn't fail spuriously, so false means another value was already there.
  // Storing 0 returns true yet leaves the field open to a later writer.
  return field.compare_exchange_strong(expected, value, std::memory_order_relaxed);
}

void AudioPipelineMetrics::raise_capture_peak(std::uint64_t peak_e6) {
  std::uint64_t current = capture_peak_e6.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the loop ends once this peak is stored or an equal or
  // larger one is seen.
  while (peak_e6 > current &&
         !capture_peak_e6.compare_exchange_weak(current, peak_e6, std::memory_order_relaxed)) {
  }
}

AudioPipelineSnapshot AudioPipelineMetrics::snapshot() const {
  // Relaxed loads are independent of each other, so a snapshot taken while writers run may mix
  // older and newer fields.
  constexpr auto r = std::memory_order_relaxed;
  AudioPipelineSnapshot s;
  s.capture_start_offset_ms = capture_start_offset_ms.load(r);
  s.capture_to_first_cb_ms = capture_to_first_cb_ms.load(r);
  s.first_cb_samples = first_cb_samples.load(r);
  s.capture_to_preprocessor_in_ms = capture_to_preprocessor_in_ms.load(r);
  s.capture_to_preprocessor_chunk_ms = capture_to_preprocessor_chunk_ms.load(r);
  s.capture_to_ws_send_ms = capture_to_ws_send_ms.load(r);
  s.dsp_pre_rms_e6 = dsp_pre_rms_e6.load(r);
  s.dsp_post_rms_e6 = dsp_post_rms_e6.load(r);
  s.dsp_avg_gain_e3 = dsp_avg_gain_e3.load(r);
  s.dsp_noise_est_e6 = dsp_noise_est_e6.load(r);
  s.voiced_blocks_20ms = voiced_blocks_20ms.load(r);
  s.total_blocks_20ms = total_blocks_20ms.load(r);
  s.post_peak_e6 = post_peak_e6.load(r);
  s.keydown_to_play_ms = keydown_to_play_ms.load(r);
  s.parked_ms = parked_ms.load(r);
  s.capture_peak_e6 = capture_peak_e6.load(r);
  s.prewarm = prewarm.load(r);
  s.stream_rebuilt = stream_rebuilt.load(r);
  s.capture_fmt = capture_fmt.load(r);
  return s;
}

std::uint64_t scaled_metric(double value, double scale) {
  const double scaled = value * scale;
  // Checked before the cast, which is undefined for NaN and out-of-range values. Infinity
  // therefore gives 0 rather than the maximum; 0.0123456 at scale 1e6 gives 12345.
  if (!std::isfinite(scaled) || scaled <= 0.0) return 0;
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kU64Limit = 18446744073709551616.0;
  if (scaled >= kU64Limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace voxella::core
