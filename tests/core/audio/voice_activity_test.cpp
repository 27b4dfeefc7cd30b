#include "core/audio/voice_activity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kSamplesPerMs = kRate / 1000;

// `loud_ms` of a full-scale-ish square wave followed by `quiet_ms` of silence, as PCM16 LE.
std::vector<std::uint8_t> loud_then_quiet(std::size_t loud_ms, std::size_t quiet_ms) {
  std::vector<std::uint8_t> pcm;
  for (std::size_t i = 0; i < (loud_ms + quiet_ms) * kSamplesPerMs; ++i) {
    const bool loud = i < loud_ms * kSamplesPerMs;
    const std::int16_t s = loud ? static_cast<std::int16_t>(i % 2 == 0 ? 8000 : -8000) : 0;
    const auto u = static_cast<std::uint16_t>(s);
    pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return pcm;
}

TEST(VoiceActivity, VoicedMillisecondsDecideFromOneHundredTwentyOn) {
  struct Case {
    std::size_t loud_ms;
    std::size_t quiet_ms;
    bool voice;
  };
  const std::vector<Case> cases = {
      {200, 800, true},   // 1000 ms x 10/50 frames = 200
      {100, 0, false},    // 100 ms of voice alone
      {120, 880, true},   // exactly 120 counts
      {100, 900, false},  // 100
      {0, 1000, false},
      {0, 0, false},  // no samples
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_voice_activity(loud_then_quiet(c.loud_ms, c.quiet_ms), kRate), c.voice)
        << c.loud_ms << " loud, " << c.quiet_ms << " quiet";
  }
}

TEST(VoiceActivity, FramesAreTwentyMillisecondsWithAShortLastOne) {
  const std::vector<float> samples = pcm16_to_f32(loud_then_quiet(200, 810));
  const VoiceFrames frames = scan_voice_frames(samples, kRate);
  EXPECT_EQ(frames.frames, 51u);  // 50 whole frames and a 10 ms one
  EXPECT_EQ(frames.voiced, 10u);
  EXPECT_EQ(frames.first_voiced, 0u);
  EXPECT_EQ(frames.last_voiced, 9u);
  // A zero rate counts as 1 Hz: one-sample frames, never a division by zero.
  EXPECT_EQ(scan_voice_frames(std::vector<float>{0.5f, 0.0f}, 0).frames, 2u);
}

TEST(VoiceActivity, PcmSamplesAreSignedLittleEndianOverThirtyTwoThousand) {
  const std::vector<std::uint8_t> pcm = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x7F};
  const std::vector<float> samples = pcm16_to_f32(pcm);
  ASSERT_EQ(samples.size(), 3u);  // the odd last byte is ignored
  EXPECT_FLOAT_EQ(samples[0], -1.0f);
  EXPECT_FLOAT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(samples[2], 0.5f);

  std::vector<std::uint8_t> odd = loud_then_quiet(200, 800);
  odd.push_back(0x7F);
  EXPECT_TRUE(has_voice_activity(odd, kRate));
  EXPECT_FALSE(has_voice_activity(std::vector<std::uint8_t>{0x7F}, kRate));
}

}  // namespace
}  // namespace voxella::core
