/*
 * Decides whether a PCM16 recording contains enough voice by converting it to floats, measuring
 * the loudness of each 20 ms frame and scaling the duration by the share of voiced frames.
 */
#include "core/audio/voice_activity.h"

#include <algorithm>
#include <cmath>

namespace voxella::core {
namespace {

constexpr std::uint32_t kFramesPerSecond = 50;  // 20 ms frames
constexpr std::uint64_t kMsPerSecond = 1000;
constexpr float kPcm16Scale = 32768.0f;

}  // namespace

VoiceFrames scan_voice_frames(std::span<const float> samples, std::uint32_t rate_hz) {
  const std::uint32_t rate = std::max<std::uint32_t>(rate_hz, 1);
  // 16000 Hz gives 320 samples; the minimum of one keeps the loop advancing at rates below 50.
  const std::size_t frame_len = std::max<std::size_t>(rate / kFramesPerSecond, 1);
  const double floor = static_cast<double>(kVoicedFrameRms);
  VoiceFrames out;
  for (std::size_t start = 0; start < samples.size(); start += frame_len) {
    const std::span<const float> frame = samples.subspan(start, std::min(frame_len, samples.size() - start));
    double sum = 0.0;
    for (const float s : frame) sum += static_cast<double>(s) * static_cast<double>(s);
    // Divides by the frame's real length, so a short last frame is not understated.
    const double rms = std::sqrt(sum / static_cast<double>(frame.size()));
    if (rms > floor) {
      ++out.voiced;
      // `frames` is still the index of the current frame here, as it is incremented last.
      if (!out.first_voiced) out.first_voiced = out.frames;
      out.last_voiced = out.frames;
    }
    ++out.frames;
  }
  return out;
}

std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> pcm) {
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto raw = static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    samples[i] = static_cast<float>(static_cast<std::int16_t>(raw)) / kPcm16Scale;
  }
  return samples;
}

bool has_voice_activity(std::span<const std::uint8_t> pcm, std::uint32_t rate_hz) {
  const std::vector<float> samples = pcm16_to_f32(pcm);
  // Also guarantees at least one frame for the division below.
  if (samples.empty()) return false;
  const std::uint32_t rate = std::max<std::uint32_t>(rate_hz, 1);
  const std::uint64_t duration_ms = samples.size() * kMsPerSecond / rate;
  const VoiceFrames frames = scan_voice_frames(samples, rate);
  const double ratio = static_cast<double>(frames.voiced) / static_cast<double>(frames.frames);
  // One second with 10 of 50 frames voiced counts as 200 ms. A short last frame weighs as much as
  // a full one.
  const auto voiced_ms = static_cast<std::uint64_t>(static_cast<double>(duration_ms) * ratio);
  return voiced_ms >= kMinVoicedMs;
}

}  // namespace voxella::core
