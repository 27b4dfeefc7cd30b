#pragma once
// The local check for speech in recognised audio: 20 ms frames whose loudness is above a fixed
// floor, summed into milliseconds of voice. The streaming session asks it before it retries an
// empty final result, so a recording of silence is not uploaded a second time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace voxella::core {

// A frame is voiced when its root mean square exceeds this (the single-precision 0.01).
inline constexpr float kVoicedFrameRms = 0.01f;
// The recording holds voice from this many voiced milliseconds on.
inline constexpr std::uint64_t kMinVoicedMs = 120;

// The 20 ms frames of a recording: consecutive from the start, rate / 50 samples each (at least
// one), the last one possibly shorter.
struct VoiceFrames {
  std::uint64_t frames = 0;
  std::uint64_t voiced = 0;
  std::optional<std::uint64_t> first_voiced;  // frame index, from 0
  std::optional<std::uint64_t> last_voiced;
};

// Frames and voicing of `samples` at `rate_hz` (0 counts as 1).
VoiceFrames scan_voice_frames(std::span<const float> samples, std::uint32_t rate_hz);

// Signed 16-bit little-endian samples divided by 32768; a trailing odd byte is ignored.
std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> pcm);

// True when the PCM16 recording holds at least 120 ms of voiced frames.
bool has_voice_activity(std::span<const std::uint8_t> pcm, std::uint32_t rate_hz);

}  // namespace voxella::core
