/*
 * Drives the block-wise audio level processing with synthetic blocks and checks the samples, gain,
 * noise estimate and summary against values worked out by hand. A DspState is built with the gain
 * control on or off and passed to each process_dsp_chunk call, which rewrites the samples in place
 * and leaves its running state there. Tests that look at later blocks therefore depend on the
 * order of the calls, and each test builds its own state.
 */
#include "core/audio/audio_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <vector>

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

// One hundred milliseconds at the 16000 Hz that sine_block assumes.
constexpr std::size_t kBlock = 1600;

// A 1 kHz sine whose RMS is `rms`; the DC filter passes it almost unchanged.
std::vector<float> sine_block(float rms, std::size_t n = kBlock, std::size_t phase = 0) {
  std::vector<float> out(n);
  // A sine's RMS is its amplitude divided by √2, so an RMS of 0.01 needs a peak of about 0.01414.
  const float amplitude = rms * std::numbers::sqrt2_v<float>;
  for (std::size_t i = 0; i < n; ++i) {
    // One period takes 16 samples, so a block holds exactly 100 periods and its RMS has no
    // partial-cycle error. Passing the samples already produced as `phase` continues the wave
    // without a jump.
    out[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i + phase) / 16000.0f);
  }
  return out;
}

// White space and letter case are ignored around "0", "false" and "off". Other text, even "no" or
// an empty string, leaves the gain control on, as does an unset value.
TEST(AudioDsp, AgcSwitchValues) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true}, {" OFF ", false}, {"0", false}, {"False", false}, {"off", false},
      {"no", true},         {"", true},       {"disabled", true}, {"1", true},  {"\t0\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_agc_switch(c.value), c.enabled) << c.value.value_or("<unset>");
}

TEST(AudioDsp, AgcSwitchReadsTheLookupAndTreatsInvalidUtf8AsUnset) {
  const auto env_with = [](std::string value) {
    // The inner lambda holds its own copy of the value, because the lookup outlives the env_with
    // call that made it.
    return EnvLookup([value](std::string_view name) -> std::optional<std::string> {
      if (name == kAgcSwitch) return value;
      return std::nullopt;
    });
  };
  EXPECT_FALSE(agc_enabled_from_env(env_with(" off ")));
  EXPECT_TRUE(agc_enabled_from_env(env_with("\xff")));
  EXPECT_TRUE(agc_enabled_from_env([](std::string_view) { return std::nullopt; }));
}

TEST(AudioDsp, SilenceHalvesTheNoiseEstimatePerBlockAndStaysSilent) {
  DspState dsp(true);
  std::vector<float> silence(4 * kBlock, 0.0f);
  process_dsp_chunk(dsp, silence);
  EXPECT_NEAR(dsp.noise(), 0.0015f / 16.0f, 1e-9f);  // 0.0015, 0.00075, ... after four blocks
  EXPECT_FLOAT_EQ(dsp.gain(), 1.0f);
  for (const float x : silence) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(dsp.blocks(), 4u);
}

TEST(AudioDsp, SteadyQuietSpeechRaisesTheGainThenTheNoiseGateCatchesUp) {
  DspState dsp(true);
  auto first = sine_block(0.01f);
  process_dsp_chunk(dsp, first);
  // Above the 0.0045 gate: target 10, gain 1 + 9 × 0.4; the noise update is clamped to 0.004.
  EXPECT_NEAR(dsp.gain(), 4.6f, 0.02f);
  // The gate is three times the noise estimate: 3 × 0.0015 = 0.0045 for the first block, 3 × 0.004
  // = 0.012 for the next. That is why the same level passes once and is then held back.
  EXPECT_FLOAT_EQ(dsp.noise(), 0.004f);

  auto second = sine_block(0.01f, kBlock, kBlock);
  process_dsp_chunk(dsp, second);
  // The gate is now 0.012, above the block: target 1, gain 4.6 − 3.6 × 0.5.
  EXPECT_NEAR(dsp.gain(), 2.8f, 0.02f);
}

TEST(AudioDsp, BlockBelowTheGateKeepsUnityTarget) {
  DspState dsp(true);
  // An RMS of 0.001 lies under the starting gate of 0.0045, so background noise is not amplified.
  auto quiet = sine_block(0.001f);
  process_dsp_chunk(dsp, quiet);
  EXPECT_FLOAT_EQ(dsp.gain(), 1.0f);
}

TEST(AudioDsp, OverFullScaleBlockIsScaledBeforeTheDcFilter) {
  // With the gain control off, only the scaling and the DC filter change the samples, so they can
  // be computed exactly.
  DspState dsp(false);
  std::vector<float> block(kBlock, 0.0f);
  block[0] = 2.0f;
  block[1] = -1.0f;
  process_dsp_chunk(dsp, block);
  EXPECT_FLOAT_EQ(block[0], 1.0f);  // halved, then y0 = x0
  // The filter is y1 = x1 − x0 + 0.995 × y0; with the halved inputs 1 and −0.5 that gives −0.505.
  EXPECT_FLOAT_EQ(block[1], 0.995f * 1.0f + (-0.5f - 1.0f));
  // The pre-processing level is measured before scaling.
  EXPECT_NEAR(dsp.summary().pre_rms, std::sqrt(5.0 / kBlock), 1e-9);
}

TEST(AudioDsp, NonFiniteSamplesAreZeroedBeforeAnySum) {
  DspState dsp(true);
  std::vector<float> block(kBlock, 0.0f);
  block[3] = std::numeric_limits<float>::quiet_NaN();
  block[4] = std::numeric_limits<float>::infinity();
  block[5] = -std::numeric_limits<float>::infinity();
  block[6] = 0.5f;
  process_dsp_chunk(dsp, block);
  for (const float x : block) ASSERT_TRUE(std::isfinite(x));
  const DspSummary s = dsp.summary();
  // Only the 0.5 sample still carries energy: sqrt(0.25 / 1600) = 0.0125. A single NaN left in
  // would turn the whole sum into NaN.
  EXPECT_NEAR(s.pre_rms, std::sqrt(0.25 / kBlock), 1e-9);
  EXPECT_TRUE(std::isfinite(s.post_rms));
}

TEST(AudioDsp, AgcOffReportsUnityGainAndLeavesLevelsAlone) {
  DspState dsp(false);
  for (int i = 0; i < 5; ++i) {
    auto block = sine_block(0.01f, kBlock, static_cast<std::size_t>(i) * kBlock);
    process_dsp_chunk(dsp, block);
  }
  const DspSummary s = dsp.summary();
  EXPECT_EQ(s.avg_gain, 1.0);
  EXPECT_FLOAT_EQ(dsp.noise(), 0.0015f);
  EXPECT_NEAR(s.post_rms, 0.01, 0.001);
}

TEST(AudioDsp, SlicesAreCutIntoHundredMillisecondBlocks) {
  struct Case {
    std::size_t samples;
    std::uint64_t blocks;
  };
  // A remainder shorter than a block counts as a block of its own: 3202 samples make 1600 + 1600 +
  // 2, hence three. An empty slice adds none.
  const Case cases[] = {{0, 0}, {640, 1}, {1600, 1}, {3202, 3}, {4800, 3}};
  for (const Case& c : cases) {
    DspState dsp(true);
    std::vector<float> slice(c.samples, 0.0f);
    process_dsp_chunk(dsp, slice);
    EXPECT_EQ(dsp.blocks(), c.blocks) << c.samples;
    EXPECT_EQ(dsp.samples(), c.samples);
  }
}

TEST(AudioDsp, StateCarriesOverSoChunkingDoesNotMatterAtBlockEdges) {
  // Two 1600-sample calls must equal one 3200-sample call.
  std::vector<float> whole = sine_block(0.02f, 2 * kBlock);
  std::vector<float> parts = whole;
  DspState one(true);
  DspState two(true);
  process_dsp_chunk(one, whole);
  process_dsp_chunk(two, std::span<float>(parts).first(kBlock));
  process_dsp_chunk(two, std::span<float>(parts).subspan(kBlock));
  // Exact equality is intended: both runs do the same arithmetic, provided that filter memory,
  // gain and noise survive between calls. The split must stay on a block edge, since a short slice
  // forms its own block and would move the gain steps.
  EXPECT_EQ(whole, parts);
}

TEST(AudioDsp, SummaryTextFormat) {
  const DspState fresh(true);
  EXPECT_EQ(fresh.summary_text(),
            "[audio-dsp] agc_enabled=true pre_rms=0.0000 post_rms=0.0000 avg_gain=1.000 noise_est=0.0015");
  DspState off(false);
  std::vector<float> block(kBlock, 0.0f);
  block[0] = 0.8f;
  process_dsp_chunk(off, block);
  // One sample of 0.8 in 1600 has an RMS of 0.8 / 40 = 0.02. The 42 characters end right after
  // "0.02", which leaves the later fields unpinned.
  EXPECT_EQ(off.summary_text().substr(0, 42), "[audio-dsp] agc_enabled=false pre_rms=0.02");
}

}  // namespace
}  // namespace voxella::core
