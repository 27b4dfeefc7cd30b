#pragma once
// DspState: in-place cleaning of 16 kHz audio before recognition — non-finite samples zeroed, an
// over-full-scale block scaled down, DC removed, and an automatic gain with a tracked noise floor
// that lifts quiet speech without lifting background noise. The state carries over between calls,
// so a recording processed in many chunks behaves as one signal; it also gathers the statistics
// the pipeline summary and metrics report. One state per recording, owned by its caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/audio/audio_env.h"

namespace voxella::core {

inline constexpr std::string_view kAgcSwitch = "ASR_INPUT_AGC";

// The automatic-gain switch: on unless the value is "0", "off" or "false" (any case, trimmed).
bool parse_agc_switch(std::optional<std::string_view> value);

// Reads `ASR_INPUT_AGC` through `env`.
bool agc_enabled_from_env(const EnvLookup& env);

// The values reported once a recording has been processed.
struct DspSummary {
  double pre_rms = 0.0;
  double post_rms = 0.0;
  double avg_gain = 1.0;
  double noise_est = 0.0;
};

class DspState {
 public:
  explicit DspState(bool agc_enabled);

  // Processes `samples` in place in blocks of 100 ms (the last one may be shorter).
  void process(std::span<float> samples);

  DspSummary summary() const;
  // "[audio-dsp] agc_enabled=... pre_rms=... post_rms=... avg_gain=... noise_est=...".
  std::string summary_text() const;

  bool agc_enabled() const { return agc_enabled_; }
  float gain() const { return gain_; }
  float noise() const { return noise_; }
  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t samples() const { return samples_; }

 private:
  void process_block(std::span<float> block);

  bool agc_enabled_;
  float gain_;
  float noise_;
  float dc_prev_in_ = 0.0f;
  float dc_prev_out_ = 0.0f;
  double pre_sum_sq_ = 0.0;
  double post_sum_sq_ = 0.0;
  std::uint64_t samples_ = 0;
  double gain_sum_ = 0.0;
  std::uint64_t blocks_ = 0;
};

// Sets flush-to-zero and denormals-are-zero on the calling thread while alive, restoring the
// previous mode after: a decaying filter tail in digital silence otherwise runs through
// subnormal floats, many times slower than speech. A no-op where the processor has no such mode.
class ScopedFlushToZero {
 public:
  ScopedFlushToZero();
  ~ScopedFlushToZero();
  ScopedFlushToZero(const ScopedFlushToZero&) = delete;
  ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

 private:
  unsigned int saved_ = 0;
};

// Replaces NaN and infinite samples with 0; done where audio enters, before any filter, so one
// bad sample cannot poison a filter's state for the rest of a recording.
void zero_non_finite(std::span<float> samples);

// The per-chunk entry point used by the preprocessor and the batch path; empty input changes nothing.
void process_dsp_chunk(DspState& state, std::span<float> samples);

}  // namespace voxella::core
