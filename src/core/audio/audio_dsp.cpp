/*
 * Cleans a recording in place, cutting each chunk into blocks that pass through zeroing, peak
 * scaling, DC removal and optional gain, in that order. The filter memory, gain, noise estimate
 * and running sums stay in the state between calls, so chunks must arrive in recording order.
 * Blocks restart with every call, so a 320-sample chunk counts as one whole block for gain and
 * noise adaptation. The summary is computed from the running sums and can be read at any point.
 */
#include "core/audio/audio_dsp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace voxella::core {
namespace {

constexpr std::size_t kBlockSamples = 1600;  // 100 ms at 16 kHz
// Puts the high-pass corner near 0.005 × 16000 / 2π, about 13 Hz.
constexpr float kDcPole = 0.995f;
constexpr float kTargetRms = 0.1f;
constexpr float kMaxGain = 15.85f;  // about +24 dB
constexpr float kGateFactor = 3.0f;
constexpr float kGateFloor = 0.0015f;
constexpr float kInitialNoise = 0.0015f;
constexpr float kGainRise = 0.4f;
constexpr float kGainFall = 0.5f;
constexpr float kNoiseFall = 0.5f;
constexpr float kNoiseRiseEarly = 0.6f;
constexpr float kNoiseRiseLate = 0.003f;
// Caps the gate at 3 × 0.004 = 0.012, so steady speech louder than that can't be learned as noise
// and shut out.
constexpr float kNoiseCeiling = 0.004f;
constexpr std::uint64_t kEarlyBlocks = 3;

double sum_of_squares(std::span<const float> block) {
  double sum = 0.0;
  for (const float x : block) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

}  // namespace

// An absent, empty or unrecognized value leaves the gain on.
bool parse_agc_switch(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string word = normalized_switch_word(*value);
  return !(word == "0" || word == "off" || word == "false");
}

bool agc_enabled_from_env(const EnvLookup& env) {
  const std::optional<std::string> value = read_switch(env, kAgcSwitch);
  if (!value) return true;
  return parse_agc_switch(std::string_view(*value));
}

DspState::DspState(bool agc_enabled) : agc_enabled_(agc_enabled), gain_(1.0f), noise_(kInitialNoise) {}

#if defined(__SSE__) || defined(_M_X64)
// MXCSR bits: flush-to-zero (15) and denormals-are-zero (6).
constexpr unsigned int kFlushDenormalsBits = 0x8040;

// The old mode is saved before it is changed, so nested scopes unwind correctly.
ScopedFlushToZero::ScopedFlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushDenormalsBits); }
ScopedFlushToZero::~ScopedFlushToZero() { _mm_setcsr(saved_); }
#else
ScopedFlushToZero::ScopedFlushToZero() = default;
ScopedFlushToZero::~ScopedFlushToZero() = default;
#endif

void zero_non_finite(std::span<float> samples) {
  for (float& x : samples) {
    if (!std::isfinite(x)) x = 0.0f;
  }
}

void DspState::process(std::span<float> samples) {
  const ScopedFlushToZero flush;
  for (std::size_t start = 0; start < samples.size(); start += kBlockSamples) {
    const std::size_t n = std::min(kBlockSamples, samples.size() - start);
    process_block(samples.subspan(start, n));
  }
}

void DspState::process_block(std::span<float> block) {
  zero_non_finite(block);
  // Measured after zeroing, since one NaN would spoil the sum for good, and before scaling, so
  // pre_rms can exceed 1.
  pre_sum_sq_ += sum_of_squares(block);

  float peak = 0.0f;
  for (const float x : block) peak = std::max(peak, std::fabs(x));
  if (peak > 1.0f) {
    const float scale = 1.0f / peak;
    for (float& x : block) x *= scale;
  }

  for (float& x : block) {
    const float y = kDcPole * dc_prev_out_ + (x - dc_prev_in_);
    // The filter needs the unfiltered input next time, so it is stored before x is overwritten.
    dc_prev_in_ = x;
    dc_prev_out_ = y;
    x = y;
  }

  if (agc_enabled_) {
    const auto n = static_cast<double>(block.size());
    const auto rms = static_cast<float>(std::sqrt(sum_of_squares(block) / n));
    const float gate = std::max(kGateFactor * noise_, kGateFloor);
    // With noise 0.0015 the gate is 0.0045: an RMS of 0.02 gives target 5, and a gain of 1 moves
    // to 2.6. An RMS of 0.005 would ask for 20 and gets 15.85. The gate is never below 0.0015, so
    // silence can't divide by zero.
    const float target = rms > gate ? std::min(kMaxGain, std::max(1.0f, kTargetRms / rms)) : 1.0f;
    const float gain_rate = target > gain_ ? kGainRise : kGainFall;
    gain_ += (target - gain_) * gain_rate;
    for (float& x : block) x *= gain_;

    float noise_rate = kNoiseFall;
    // RMS is taken before the gain, so amplification doesn't feed the noise estimate. From 0.0015,
    // an RMS of 0.02 reaches the ceiling in an early block but only about 0.00156 later.
    if (!(rms < noise_)) noise_rate = blocks_ < kEarlyBlocks ? kNoiseRiseEarly : kNoiseRiseLate;
    noise_ += (rms - noise_) * noise_rate;
    noise_ = std::clamp(noise_, 0.0f, kNoiseCeiling);
  }

  post_sum_sq_ += sum_of_squares(block);
  samples_ += block.size();
  blocks_ += 1;
  // Blocks weigh equally in the average, whatever their length.
  gain_sum_ += static_cast<double>(gain_);
}

DspSummary DspState::summary() const {
  DspSummary s;
  if (samples_ > 0) {
    s.pre_rms = std::sqrt(pre_sum_sq_ / static_cast<double>(samples_));
    s.post_rms = std::sqrt(post_sum_sq_ / static_cast<double>(samples_));
  }
  s.avg_gain = blocks_ > 0 ? gain_sum_ / static_cast<double>(blocks_) : 1.0;
  s.noise_est = static_cast<double>(noise_);
  return s;
}

std::string DspState::summary_text() const {
  const DspSummary s = summary();
  return fmt::format("[audio-dsp] agc_enabled={} pre_rms={:.4f} post_rms={:.4f} avg_gain={:.3f} noise_est={:.4f}",
                     agc_enabled_ ? "true" : "false", s.pre_rms, s.post_rms, s.avg_gain, s.noise_est);
}

void process_dsp_chunk(DspState& state, std::span<float> samples) { state.process(samples); }

}  // namespace voxella::core
