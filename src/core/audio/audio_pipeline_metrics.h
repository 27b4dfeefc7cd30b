#pragma once
// AudioPipelineMetrics: the diagnostic record of one capture stream, filled without locks by the
// audio thread, the capture callback, the preprocessor and the recognition client, and read once
// at the end of a streaming recognition to write the audio pipeline trace.
//
// Every numeric field is an atomic u64 and every flag an atomic byte, all zero at creation. Each
// field has a single writer except the set-once stage times, whose compare-and-swap from 0 lets
// the first writer win. A stage time of 0 always means "not reached": a reached stage reads >= 1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/runtime/clock.h"

namespace voxella::core {

// Device sample format codes stored in `capture_fmt`.
inline constexpr std::uint8_t kCaptureFmtUnknown = 0;
inline constexpr std::uint8_t kCaptureFmtF32 = 1;
inline constexpr std::uint8_t kCaptureFmtI16 = 2;
inline constexpr std::uint8_t kCaptureFmtU16 = 3;

// "f32", "i16", "u16" for codes 1..3, "unknown" for anything else.
std::string_view capture_format_label(std::uint8_t code);

// A plain copy of every field, taken by the reader at the end of a recognition.
struct AudioPipelineSnapshot {
  std::uint64_t capture_start_offset_ms = 0;
  std::uint64_t capture_to_first_cb_ms = 0;
  std::uint64_t first_cb_samples = 0;
  std::uint64_t capture_to_preprocessor_in_ms = 0;
  std::uint64_t capture_to_preprocessor_chunk_ms = 0;
  std::uint64_t capture_to_ws_send_ms = 0;
  std::uint64_t dsp_pre_rms_e6 = 0;
  std::uint64_t dsp_post_rms_e6 = 0;
  std::uint64_t dsp_avg_gain_e3 = 0;
  std::uint64_t dsp_noise_est_e6 = 0;
  std::uint64_t voiced_blocks_20ms = 0;
  std::uint64_t total_blocks_20ms = 0;
  std::uint64_t post_peak_e6 = 0;
  std::uint64_t keydown_to_play_ms = 0;
  std::uint64_t parked_ms = 0;
  std::uint64_t capture_peak_e6 = 0;
  bool prewarm = false;
  bool stream_rebuilt = false;
  std::uint8_t capture_fmt = kCaptureFmtUnknown;
};

// Shared by std::shared_ptr between every holder of one capture stream; never copied or moved so
// that the writers' references stay valid.
struct AudioPipelineMetrics {
  using Clock = base::Clock;
  using TimePoint = Clock::time_point;

  explicit AudioPipelineMetrics(TimePoint created) : created_at(created) {}
  AudioPipelineMetrics(const AudioPipelineMetrics&) = delete;
  AudioPipelineMetrics& operator=(const AudioPipelineMetrics&) = delete;

  // Milliseconds from `created_at` to `now`, minus `capture_start_offset_ms` (0 when negative),
  // with 0 replaced by 1 so that a reached stage never reads as "not reached".
  std::uint64_t capture_relative_ms(TimePoint now) const;

  // Stores `capture_relative_ms(now)` into `field` only while it is 0; true when this call wrote.
  bool set_stage_once(std::atomic<std::uint64_t>& field, TimePoint now);

  // Stores `value` into `field` only while it is 0; true when this call wrote.
  static bool set_value_once(std::atomic<std::uint64_t>& field, std::uint64_t value);

  // Raises `capture_peak_e6` to `peak_e6` when larger; concurrent raises keep the largest.
  void raise_capture_peak(std::uint64_t peak_e6);

  AudioPipelineSnapshot snapshot() const;

  const TimePoint created_at;
  std::atomic<std::uint64_t> capture_start_offset_ms{0};
  std::atomic<std::uint64_t> capture_to_first_cb_ms{0};
  std::atomic<std::uint64_t> first_cb_samples{0};
  std::atomic<std::uint64_t> capture_to_preprocessor_in_ms{0};
  std::atomic<std::uint64_t> capture_to_preprocessor_chunk_ms{0};
  std::atomic<std::uint64_t> capture_to_ws_send_ms{0};
  std::atomic<std::uint64_t> dsp_pre_rms_e6{0};
  std::atomic<std::uint64_t> dsp_post_rms_e6{0};
  std::atomic<std::uint64_t> dsp_avg_gain_e3{0};
  std::atomic<std::uint64_t> dsp_noise_est_e6{0};
  std::atomic<std::uint64_t> voiced_blocks_20ms{0};
  std::atomic<std::uint64_t> total_blocks_20ms{0};
  std::atomic<std::uint64_t> post_peak_e6{0};
  std::atomic<std::uint64_t> keydown_to_play_ms{0};
  std::atomic<std::uint64_t> parked_ms{0};
  std::atomic<std::uint64_t> capture_peak_e6{0};
  std::atomic<bool> prewarm{false};
  std::atomic<bool> stream_rebuilt{false};
  std::atomic<std::uint8_t> capture_fmt{kCaptureFmtUnknown};
};

// A measured level scaled to an integer field: value × scale truncated toward zero; not finite or
// not positive gives 0, beyond the u64 range gives its maximum.
std::uint64_t scaled_metric(double value, double scale);

}  // namespace voxella::core
