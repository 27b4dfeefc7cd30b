/*
 * Feeds synthetic blocks to the preprocessor and checks the exact PCM messages, counters and log
 * lines that come out. Most cases build options from a small map of switches, cut a signal with
 * `split`, push it through `run` and check the messages with `expect_contract` before looking at
 * sizes or samples. Silence pads are set to zero where a test needs the output to start at the
 * first input sample. Further tests call the resampling and PCM conversion functions directly, and
 * the last group runs the preprocessor as a task between two channels, where closing the input is
 * what ends the stream.
 */
#include "core/audio/audio_preprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/env_fixture.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

using Env = testing::EnvVars;
using testing::env_of;

// The switches reach the preprocessor through this lookup, so each case lists the values it
// depends on; a switch left out of the map counts as unset.
PreprocessorOptions options_of(Env values) {
  PreprocessorOptions options;
  options.env = env_of(std::move(values));
  return options;
}

// Feeds `blocks` (copied: the preprocessor filters in place), ends the input and collects every
// message in order.
std::vector<PcmChunk> run(AudioPreprocessor& p, const std::vector<std::vector<float>>& blocks) {
  // The queue is emptied after each block and once more after `finish`, which adds the message
  // marked last. The collected order is therefore the order of delivery.
  std::vector<PcmChunk> out;
  const auto drain = [&] {
    while (auto chunk = p.take_ready()) out.push_back(std::move(*chunk));
  };
  for (std::vector<float> block : blocks) {
    p.push_block(block);
    drain();
  }
  p.finish();
  drain();
  return out;
}

// Cuts `signal` into consecutive blocks whose sizes repeat `pattern`.
std::vector<std::vector<float>> split(const std::vector<float>& signal, const std::vector<std::size_t>& pattern) {
  std::vector<std::vector<float>> blocks;
  std::size_t pos = 0;
  // Pattern {2, 3} over seven samples gives blocks of 2, 3 and 2; the final block is cut to what
  // remains. The pattern must not be empty, and needs a nonzero size in it or `pos` would never
  // advance. An empty signal gives no blocks.
  for (std::size_t k = 0; pos < signal.size(); ++k) {
    const std::size_t n = std::min(pattern[k % pattern.size()], signal.size() - pos);
    blocks.emplace_back(signal.begin() + static_cast<std::ptrdiff_t>(pos),
                        signal.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return blocks;
}

// A speech-like test signal: two tones, a slow envelope and deterministic noise.
std::vector<float> test_signal(std::uint32_t rate, double seconds) {
  const auto n = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out(n);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The unsigned multiply wraps modulo 2^32, which is well defined, so the same noise comes out
    // on every run and platform. The top 24 bits then give `white` a range from -0.5 up to, but
    // not including, 0.5.
    noise = noise * 1664525u + 1013904223u;
    const double white = (static_cast<double>(noise >> 8) / (1 << 24)) - 0.5;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    // The peak stays within 0.2 + 0.1 + 0.01 = 0.31, well below full scale, so clipping plays no
    // part in tests that use this signal.
    out[i] = static_cast<float>(envelope * (0.2 * std::sin(2 * std::numbers::pi * 440 * t) +
                                            0.1 * std::sin(2 * std::numbers::pi * 2900 * t)) +
                                0.02 * white);
  }
  return out;
}

// Drops the message boundaries, for checks where only the total stream of bytes matters.
std::vector<std::uint8_t> concat(const std::vector<PcmChunk>& messages) {
  std::vector<std::uint8_t> all;
  for (const auto& m : messages) all.insert(all.end(), m.pcm.begin(), m.pcm.end());
  return all;
}

// `i` counts samples, not bytes, and the low byte comes first: 0x01, 0x80 reads as 0x8001, which
// is -32767. The caller must make sure that both bytes exist.
std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
}

// The message rules: everything before the end is exactly one chunk and not marked last, and the
// final message alone is marked. The final one may be empty or longer than a chunk, because it
// carries the leftover samples, any lead not yet sent and the tail silence. A failed ASSERT leaves
// only this helper, so the calling test carries on.
void expect_contract(const std::vector<PcmChunk>& messages, std::uint64_t chunk_samples) {
  ASSERT_FALSE(messages.empty());
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_FALSE(messages[i].last) << i;
    EXPECT_EQ(messages[i].pcm.size(), chunk_samples * 2) << i;
  }
  EXPECT_TRUE(messages.back().last);
  EXPECT_EQ(messages.back().pcm.size() % 2, 0u);
}

// Flag words are matched after trimming and without regard to case, and anything unknown reads as
// off. Pad values fall back to the given default instead.
TEST(AudioPreprocessorSwitches, FlagAndPadValues) {
  struct FlagCase {
    std::optional<std::string_view> value;
    bool on;
  };
  const FlagCase flags[] = {{std::nullopt, false}, {"1", true}, {" On ", true}, {"YES", true}, {"true", true},
                            {"0", false},          {"", false}, {"enabled", false}};
  for (const FlagCase& c : flags) EXPECT_EQ(env_flag_enabled(c.value), c.on) << c.value.value_or("<unset>");

  struct PadCase {
    std::optional<std::string_view> value;
    std::uint64_t ms;
  };
  // The accepted range is 0 to 1000 inclusive. A value outside it is not clamped: "1001" gives the
  // default 400, not 1000, and so does a number too large for 64 bits.
  const PadCase pads[] = {{std::nullopt, 400}, {"0", 0},   {"1000", 1000}, {" 250 ", 250}, {"+30", 30},
                          {"1001", 400},       {"-5", 400}, {"abc", 400},   {"+", 400},     {"", 400},
                          {"12a", 400},        {"99999999999999999999999", 400}};
  for (const PadCase& c : pads) EXPECT_EQ(parse_pad_ms(c.value, 400), c.ms) << c.value.value_or("<unset>");
}

// With no samples to let lead chunks out one at a time, the whole lead lands in the last message
// together with the tail.
TEST(AudioPreprocessor, NoInputGivesOneLastMessageOfLeadAndTailSilence) {
  struct Case {
    const char* name;
    Env env;
    std::uint64_t chunk_ms;
    std::size_t bytes;
    std::uint64_t chunks;
    std::uint64_t tail_ms;
  };
  // At 16 kHz and two bytes a sample, a millisecond is 32 bytes. The defaults give four lead
  // chunks of 3200 bytes plus 200 ms of tail, 19200 in all. A 250 ms lead with 100 ms chunks keeps
  // two whole chunks, 12800 bytes with the tail. A zero chunk duration leaves no lead at all, just
  // the 6400 bytes of tail.
  const Case cases[] = {
      {"defaults", {}, 100, 4 * 1600 * 2 + 200 * 32, 1, 200},
      {"no pads", {{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "0"}}, 100, 0, 0, 0},
      {"lead too long", {{"ASR_LEAD_SILENCE_PAD_MS", "1001"}}, 100, 4 * 3200 + 6400, 1, 200},
      {"lead negative", {{"ASR_LEAD_SILENCE_PAD_MS", "-5"}}, 100, 4 * 3200 + 6400, 1, 200},
      {"lead not a number", {{"ASR_LEAD_SILENCE_PAD_MS", "abc"}}, 100, 4 * 3200 + 6400, 1, 200},
      {"lead lone plus", {{"ASR_LEAD_SILENCE_PAD_MS", "+"}}, 100, 4 * 3200 + 6400, 1, 200},
      {"lead rounds down to whole chunks", {{"ASR_LEAD_SILENCE_PAD_MS", " 250 "}}, 100, 2 * 3200 + 6400, 1, 200},
      {"40 ms chunks", {{"ASR_LEAD_SILENCE_PAD_MS", "1000"}}, 40, 25 * 640 * 2 + 6400, 1, 200},
      {"tail only", {{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "1000"}}, 100, 32000, 1, 1000},
      {"zero chunk duration", {}, 0, 200 * 32, 1, 200},
  };
  for (const Case& c : cases) {
    base::CapturedLines lines;
    AudioPreprocessor p(48000, c.chunk_ms, nullptr, nullptr, options_of(c.env));
    const auto messages = run(p, {});
    // The end marker is delivered even when it holds no bytes; `chunks_sent` then stays at zero,
    // as the case without pads shows.
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_TRUE(messages[0].last) << c.name;
    EXPECT_EQ(messages[0].pcm.size(), c.bytes) << c.name;
    for (const std::uint8_t b : messages[0].pcm) ASSERT_EQ(b, 0) << c.name;
    EXPECT_EQ(p.chunks_sent(), c.chunks) << c.name;
    EXPECT_TRUE(lines.contains_fragment(fmt::format("[audio-preprocessor] pipeline 结束: {} chunks 已发送 tail_pad_ms={} [audio-dsp] agc_enabled=true",
                                                    c.chunks, c.tail_ms)))
        << c.name;
  }
}

TEST(AudioPreprocessor, ChunkSizesFollowTheChunkDuration) {
  struct Case {
    std::uint64_t chunk_ms;
    std::uint64_t samples;
  };
  // Sixteen samples per millisecond, with a floor of one sample so that a zero duration cannot
  // produce chunks of size zero.
  const Case cases[] = {{100, 1600}, {40, 640}, {20, 320}, {0, 1}};
  for (const Case& c : cases) {
    const AudioPreprocessor p(16000, c.chunk_ms, nullptr, nullptr, options_of({}));
    EXPECT_EQ(p.chunk_samples(), c.samples) << c.chunk_ms;
  }
}

// A lead of 1000 ms in 40 ms chunks is 25 chunks. The 200 input samples pass at the same rate, so
// there are more than enough output samples to release all 25 before the end.
TEST(AudioPreprocessor, LeadChunksLeaveOnePerOutputSampleAheadOfSpeech) {
  AudioPreprocessor p(16000, 40, nullptr, nullptr, options_of({{"ASR_LEAD_SILENCE_PAD_MS", "1000"}}));
  const auto messages = run(p, {std::vector<float>(200, 0.1f)});
  expect_contract(messages, 640);
  ASSERT_EQ(messages.size(), 26u);
  for (std::size_t i = 0; i < 25; ++i) {
    for (const std::uint8_t b : messages[i].pcm) ASSERT_EQ(b, 0) << i;
  }
  // 200 samples of two bytes plus 6400 bytes of tail. The samples are fewer than the 640 of a
  // chunk, so they wait for the last message.
  EXPECT_EQ(messages.back().pcm.size(), 200u * 2 + 200 * 32);
}

// With no switches set the lead is 400 ms, four chunks of 1600 samples.
TEST(AudioPreprocessor, InputEndingBeforeTheLeadIsOutCarriesTheRestInTheLastMessage) {
  AudioPreprocessor p(16000, 100, nullptr, nullptr, options_of({}));
  const auto messages = run(p, {{0.25f, 0.25f}});
  // Each of the two output samples let one lead chunk out; two lead chunks and the samples remain.
  ASSERT_EQ(messages.size(), 3u);
  expect_contract(messages, 1600);
  // Two lead chunks and two samples make 3202 samples or 6404 bytes, and the tail brings the
  // message to 12804. It is far longer than a chunk yet counts as one in `chunks_sent`.
  EXPECT_EQ(messages.back().pcm.size(), (2u * 1600 + 2) * 2 + 6400);
  EXPECT_EQ(p.chunks_sent(), 3u);
}

TEST(AudioPreprocessor, OutputLengthFollowsTheSourceRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // ceil(input × 16000 / rate): 48 kHz steps 3.0 source samples, 44.1 kHz 2.75625.
  const Case cases[] = {{48000, 4800, 1600},  {48000, 4801, 1601}, {44100, 4410, 1600}, {44100, 4411, 1601},
                        {22050, 22050, 16000}, {16000, 1, 1},      {8000, 800, 1600},   {96000, 9601, 1601}};
  for (const Case& c : cases) {
    AudioPreprocessor q(c.rate, 100, nullptr, nullptr,
                        options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "0"}}));
    // One second is generated and then cut to the exact count, so the sample count alone decides
    // the expected length.
    std::vector<float> input = test_signal(c.rate, 1.0);
    input.resize(c.input, 0.1f);
    const auto out = run(q, split(input, {480}));
    expect_contract(out, 1600);
    // For 4411 samples at 44.1 kHz, 4411 / 2.75625 is about 1600.4, hence 1601 outputs; one input
    // sample fewer gives exactly 1600.
    EXPECT_EQ(concat(out).size(), c.output * 2) << c.rate << " " << c.input;
  }
}

// Device block sizes must not leak into the result, so filter state, read position and gain have
// to carry over from block to block. The rates cover whole steps (3.0 at 48 kHz), fractional ones
// (2.75625 at 44.1 kHz) and upsampling (0.5 at 8 kHz).
TEST(AudioPreprocessor, OutputIsTheSameForAnySplitOfTheInput) {
  struct Case {
    std::uint32_t rate;
    Env env;
  };
  const Case cases[] = {
      {48000, {{"ASR_RESAMPLE_LOWPASS", "1"}}},
      {44100, {{"ASR_RESAMPLE_LOWPASS", "1"}}},
      {44100, {}},
      {22050, {{"ASR_INPUT_AGC", "off"}}},
      {24000, {}},
      {8000, {}},
  };
  // The extremes are one sample per block and 1 << 20, which exceeds the longest signal (33600
  // samples) and so passes it as a single block.
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {2, 3}, {7}, {441}, {480}, {1, 500, 13, 2, 999}, {1 << 20}};
  for (const Case& c : cases) {
    const std::vector<float> signal = test_signal(c.rate, 0.7);
    std::optional<std::vector<PcmChunk>> reference;
    for (const auto& pattern : patterns) {
      AudioPreprocessor p(c.rate, 100, nullptr, nullptr, options_of(c.env));
      const auto messages = run(p, split(signal, pattern));
      expect_contract(messages, 1600);
      // The first pattern, one sample at a time, becomes the reference that the others must match
      // byte for byte.
      if (!reference) {
        reference = messages;
        continue;
      }
      // An ASSERT, because the loop below indexes the reference by message and would run past its
      // end if the counts differed.
      ASSERT_EQ(messages.size(), reference->size()) << c.rate << " pattern " << pattern[0];
      for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].pcm, (*reference)[i].pcm) << c.rate << " pattern " << pattern[0] << " message " << i;
      }
    }
  }
}

TEST(AudioPreprocessor, BlockEdgesInterpolateTowardTheNextBlock) {
  // Block sizes chosen so that read positions fall between a block's last sample and the next
  // block's first; holding the last sample there would differ from whole-buffer resampling.
  struct Case {
    std::uint32_t rate;
    std::size_t block;
  };
  // At 24 kHz the step is 1.5, so output 67 reads position 100.5: halfway between sample 100, the
  // last of the first block of 101, and sample 101, the first of the next. At 8 kHz with blocks of
  // 80 the same happens at 79.5.
  const Case cases[] = {{24000, 101}, {8000, 80}, {48000, 479}, {32000, 33}};
  for (const Case& c : cases) {
    const std::vector<float> signal = test_signal(c.rate, 0.5);
    // The low-pass switch stays unset because the reference below has no such stage.
    AudioPreprocessor p(c.rate, 100, nullptr, nullptr,
                        options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "0"}}));
    const auto streamed = concat(run(p, split(signal, {c.block})));

    // The reference applies resampling, DSP and PCM conversion in the preprocessor's order, each
    // in one call over the whole signal. Byte equality therefore also requires that DSP results do
    // not depend on how the stream is cut into chunks.
    std::vector<float> whole = linear_resample(signal, c.rate, 16000);
    DspState dsp(true);
    process_dsp_chunk(dsp, whole);
    EXPECT_EQ(streamed, f32_to_pcm16le(whole)) << c.rate;
  }
}

// The switch alone is not enough: at 16 kHz or below nothing can fold down into the output band,
// so the filter stays off even when asked for.
TEST(AudioPreprocessor, LowPassOnlyWhenAskedAndDownsampling) {
  struct Case {
    std::uint32_t rate;
    const char* value;
    bool on;
  };
  const Case cases[] = {{48000, "yes", true}, {44100, " ON ", true}, {16000, "1", false},
                        {8000, "1", false},   {48000, "no", false},  {48000, nullptr, false}};
  for (const Case& c : cases) {
    // Capture has to start before the preprocessor is built, since the line looked for is written
    // during construction; no audio is pushed here.
    base::CapturedLines lines;
    Env env;
    // A null value leaves the key out of the map, which tests an unset switch rather than an empty
    // one.
    if (c.value != nullptr) env["ASR_RESAMPLE_LOWPASS"] = c.value;
    const AudioPreprocessor p(c.rate, 100, nullptr, nullptr, options_of(env));
    EXPECT_EQ(p.low_pass_on(), c.on) << c.rate << " " << (c.value ? c.value : "<unset>");
    const std::string line = fmt::format("[audio-preprocessor] resample lowpass ON: {}Hz → 16000Hz, cutoff=7000Hz", c.rate);
    EXPECT_EQ(lines.contains(line), c.on) << c.rate;
  }
}

TEST(AudioPreprocessor, NonFiniteAndOverFullScaleBlocksComeOutClean) {
  // AGC is off so that the levels below show only the handling of bad samples, scaling and the DC
  // filter, with no gain on top.
  const Env env{{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "0"}, {"ASR_INPUT_AGC", "0"}};
  std::vector<float> bad(1600, 0.0f);
  bad[0] = std::numeric_limits<float>::quiet_NaN();
  bad[1] = std::numeric_limits<float>::infinity();
  bad[2] = 0.5f;
  std::vector<float> loud(1600, 0.0f);
  loud[0] = 2.0f;
  loud[1] = -2.0f;
  auto metrics = std::make_shared<AudioPipelineMetrics>(AudioPipelineMetrics::Clock::now());
  AudioPreprocessor p(16000, 100, metrics, nullptr, options_of(env));
  // At 16 kHz with no lead, input and output indexes coincide: the loud block starts at output
  // sample 1600.
  const auto messages = run(p, {bad, loud});
  const auto pcm = concat(messages);
  ASSERT_EQ(pcm.size(), 3200u * 2);
  EXPECT_EQ(sample_at(pcm, 0), 0);
  EXPECT_EQ(sample_at(pcm, 1), 0);
  // NaN and infinity have become zero, and the neighbour keeps its value: 0.5 × 32767 is 16383.5,
  // cut to 16383.
  EXPECT_EQ(sample_at(pcm, 2), 16383);
  // The loud block is halved before the DC filter: its first sample reaches full scale, no further.
  EXPECT_GE(sample_at(pcm, 1600), 32000);
  const AudioPipelineSnapshot s = metrics->snapshot();
  EXPECT_GT(s.dsp_pre_rms_e6, 0u);
  // The fields ending in e6 hold millionths, so this allows a peak of 1.01; a gain of 1000 in an
  // e3 field is exactly 1.0.
  EXPECT_LE(s.post_peak_e6, 1'010'000u);  // the DC filter may overshoot slightly
  EXPECT_GT(s.post_peak_e6, 900'000u);
  EXPECT_EQ(s.dsp_avg_gain_e3, 1000u);
}

// A single bad capture sample at 100 ms must not silence the rest of a recording through the
// low-pass filter's state.
TEST(AudioPreprocessor, OneNonFiniteSampleKeepsTheRestOfTheSpeechWithTheLowPassOn) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kBadAt = kRate / 10;       // 100 ms
  constexpr std::size_t kCompareFrom = 16000 / 5;  // 200 ms of 16 kHz output, past the filter's settling
  const Env env{{"ASR_RESAMPLE_LOWPASS", "1"}, {"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_TAIL_SILENCE_PAD_MS", "0"}};
  // Sums the squared samples from 200 ms onward, so the disturbance at 100 ms and the filter's
  // settling are left out and just the lasting effect counts.
  const auto energy_after = [&](const std::vector<float>& signal) {
    AudioPreprocessor p(kRate, 100, nullptr, nullptr, options_of(env));
    const auto pcm = concat(run(p, split(signal, {480})));
    double sum = 0.0;
    for (std::size_t i = kCompareFrom; i < pcm.size() / 2; ++i) sum += std::pow(sample_at(pcm, i), 2.0);
    return sum;
  };
  const auto clean = test_signal(kRate, 1.0);
  const double reference = energy_after(clean);
  // The energy is a divisor below, so silence here has to stop the test.
  ASSERT_GT(reference, 0.0);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    auto broken = clean;
    broken[kBadAt] = bad;
    // If the filter state stayed NaN and the rest turned to silence, the ratio would be zero and
    // the result minus infinity, which fails the check. One decibel either way allows an energy
    // ratio of roughly 0.79 to 1.26.
    const double db = 10.0 * std::log10(energy_after(broken) / reference);
    EXPECT_LT(std::fabs(db), 1.0);
  }
}

TEST(AudioPreprocessor, WritesMetricsAndSummaryAtTheEnd) {
  base::CapturedLines lines;
  const auto created = AudioPipelineMetrics::Clock::now();
  auto metrics = std::make_shared<AudioPipelineMetrics>(created);
  // The counter is shared with the preprocessor, which reports its value in the summary line
  // without having counted the drops itself.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(3);
  PreprocessorOptions options = options_of({{"ASR_INPUT_AGC", "off"}});
  // A clock frozen at the creation time makes the measured delay exactly zero, so the stage values
  // checked below do not depend on machine speed.
  options.now = [created] { return created; };
  AudioPreprocessor p(16000, 100, metrics, dropped, options);

  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 500.0f * static_cast<float>(i) / 16000.0f);
  }
  const auto messages = run(p, split(tone, {160}));
  expect_contract(messages, 1600);
  // 400 ms lead + 1 s tone = 14 whole chunks; the last message holds only the tail silence.
  ASSERT_EQ(messages.size(), 15u);
  // 6400 lead samples and 16000 of tone fill 14 chunks of 1600 with nothing left over, leaving 200
  // ms × 32 bytes for the end.
  EXPECT_EQ(messages.back().pcm.size(), 6400u);

  const AudioPipelineSnapshot s = metrics->snapshot();
  EXPECT_EQ(s.capture_to_preprocessor_in_ms, 1u);  // same millisecond as creation still reads 1
  EXPECT_EQ(s.capture_to_preprocessor_chunk_ms, 1u);
  // 20 blocks of lead silence and 50 of tone. The 200 ms tail would add ten more, so it is not
  // counted, and only the tone is voiced.
  EXPECT_EQ(s.total_blocks_20ms, 70u);
  EXPECT_EQ(s.voiced_blocks_20ms, 50u);
  EXPECT_EQ(s.dsp_avg_gain_e3, 1000u);
  // A sine of amplitude 0.1 has an RMS of 0.0707. Averaged over 22400 samples of which 16000 are
  // tone, that becomes about 0.0598, or 59761 in millionths.
  EXPECT_NEAR(static_cast<double>(s.dsp_pre_rms_e6), 1e6 * 0.1 / std::sqrt(2.0) * std::sqrt(16000.0 / 22400.0), 500);
  EXPECT_EQ(s.dsp_noise_est_e6, 1500u);
  EXPECT_NEAR(static_cast<double>(s.post_peak_e6), 100'000, 5'000);  // DC filter onset

  EXPECT_TRUE(lines.contains("[audio-preprocessor] 完成: 15 chunks, 丢帧 3 次"));
  EXPECT_TRUE(lines.contains_fragment("[audio-preprocessor] pipeline 结束: 15 chunks 已发送 tail_pad_ms=200 "
                                      "[audio-dsp] agc_enabled=false"));
}

// Zero in a stage field means that the stage was never reached, which is why a real delay of zero
// is recorded as 1. The drop counter exists here but reads zero, so no drop line may appear.
TEST(AudioPreprocessor, StagesStayUnsetWithoutInputAndNoDropLineWithoutDrops) {
  base::CapturedLines lines;
  auto metrics = std::make_shared<AudioPipelineMetrics>(AudioPipelineMetrics::Clock::now());
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  AudioPreprocessor p(48000, 100, metrics, dropped, options_of({}));
  (void)run(p, {{}, {}});  // empty blocks are ignored
  EXPECT_EQ(metrics->capture_to_preprocessor_in_ms.load(), 0u);
  EXPECT_EQ(metrics->capture_to_preprocessor_chunk_ms.load(), 0u);
  // 400 ms of default lead divided into 20 ms blocks.
  EXPECT_EQ(metrics->total_blocks_20ms.load(), 20u);  // the lead silence counts
  EXPECT_FALSE(lines.contains_fragment("丢帧"));
}

// A rate of zero would make the read step zero, and the read position would never leave the block.
// What remains is the 200 ms tail, sent as usual.
TEST(AudioPreprocessor, ZeroSourceRateDropsBlocksInsteadOfLooping) {
  AudioPreprocessor p(0, 100, nullptr, nullptr, options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}}));
  const auto messages = run(p, {std::vector<float>(480, 0.5f)});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].pcm.size(), 6400u);
}

TEST(AudioResample, LinearResampleCases) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint32_t from;
    std::uint32_t to;
    std::vector<float> out;
  };
  // Outputs are read at multiples of from / to. Doubling {0, 1} reads positions 0, 0.5, 1 and 1.5;
  // the last lies past the final sample and holds it. Step 1.5 over four samples reads 0, 1.5 and
  // 3, and stops before 4.5.
  const Case cases[] = {
      {"empty", {}, 48000, 16000, {}},
      {"zero source rate", {1, 2}, 0, 16000, {}},
      {"zero target rate", {1, 2}, 16000, 0, {}},
      {"same rate copies", {1, 2, 3}, 16000, 16000, {1, 2, 3}},
      {"halving", {0, 1, 2, 3, 4}, 32000, 16000, {0, 2, 4}},
      {"doubling holds the last sample", {0, 1}, 8000, 16000, {0, 0.5f, 1, 1}},
      {"step 1.5", {0, 1, 2, 3}, 24000, 16000, {0, 1.5f, 3}},
  };
  // Exact float comparison works because each expected value has an exact binary form.
  for (const Case& c : cases) EXPECT_EQ(linear_resample(c.in, c.from, c.to), c.out) << c.name;
}

TEST(AudioResample, LowPassAttenuatesWhatWouldAliasAndOnlyWhenDownsampling) {
  constexpr std::uint32_t kRate = 48000;
  // Half a second at 48 kHz, so 8000 samples after resampling.
  std::vector<float> tone(kRate / 2);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 10000.0f * static_cast<float>(i) / kRate);
  }
  const auto rms = [](const std::vector<float>& x) {
    double sum = 0;
    // Skips the first quarter, where the filter is still settling from its initial state, and
    // divides by the count actually summed.
    for (std::size_t i = x.size() / 4; i < x.size(); ++i) sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(x.size() - x.size() / 4));
  };
  const auto plain = resample_to_rate(tone, kRate, 16000, LowPass::Off);
  const auto filtered = resample_to_rate(tone, kRate, 16000, LowPass::On);
  ASSERT_EQ(plain.size(), filtered.size());
  // 10 kHz aliases to 6 kHz at full level without the filter; the 7 kHz low-pass takes ~18 dB off.
  EXPECT_GT(rms(plain), 0.3);
  // A factor of 0.2 is about 14 dB, which leaves some margin below the filter's expected
  // attenuation. The unfiltered tone, with amplitude 0.5, has an RMS near 0.354.
  EXPECT_LT(rms(filtered), 0.2 * rms(plain));

  const std::vector<float> low(160, 0.25f);
  // Without downsampling the filter must be bypassed altogether: even a small change to the
  // samples would break this exact equality.
  EXPECT_EQ(resample_to_rate(low, 8000, 16000, LowPass::On), linear_resample(low, 8000, 16000));
  EXPECT_EQ(resample_to_rate(low, 16000, 16000, LowPass::On), low);
}

TEST(AudioResample, Pcm16Conversion) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Values are scaled by 32767 and cut toward zero, so 0.5 and -0.5 give 16383 and -16383.
  // Saturation comes after scaling, so -1.0 gives -32767 while -2.0 reaches -32768.
  const Case cases[] = {{0.0f, 0},         {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},
                        {-2.0f, -32768},   {0.5f, 16383},   {-0.5f, -16383}, {std::nanf(""), 0},
                        {-std::numeric_limits<float>::infinity(), -32768}, {1e-6f, 0}};
  for (const Case& c : cases) {
    const auto bytes = f32_to_pcm16le(std::vector<float>{c.in});
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(sample_at(bytes, 0), c.out) << c.in;
  }
  // Fixes the byte order independently of `sample_at`: -32767 is 0x8001, stored low byte first.
  EXPECT_EQ(f32_to_pcm16le(std::vector<float>{-1.0f}), (std::vector<std::uint8_t>{0x01, 0x80}));
}

TEST(AudioPreprocessorTask, DeliversChunksThenTheLastMessageThenCloses) {
  base::Runtime runtime(1, 1);
  auto [input_tx, input_rx] = base::make_channel<std::vector<float>>(8);
  auto output = spawn_audio_preprocessor(runtime, std::move(input_rx), 16000, nullptr, nullptr, 100,
                                         options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}}));
  {
    // Moving the sender into this scope destroys it at the closing brace, which closes the input.
    // Without that the task would keep waiting for blocks, and the receive loop below would never
    // end.
    auto tx = std::move(input_tx);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send_blocking(std::vector<float>(800, 0.1f)).ok());
  }
  std::vector<PcmChunk> messages;
  while (auto chunk = output.recv_blocking()) messages.push_back(std::move(*chunk));
  expect_contract(messages, 1600);
  ASSERT_EQ(messages.size(), 3u);  // two whole chunks, then 800 samples and the tail
  // 4000 samples went in and two chunks took 3200, leaving 800 in front of the tail.
  EXPECT_EQ(messages.back().pcm.size(), 800u * 2 + 6400);
}

// Runs the same samples through the plain vector channel first and uses that output as the
// expectation for the pooled blocks.
TEST(AudioPreprocessorTask, PooledCaptureBlocksGiveTheSameChunksAndGoBackToTheirPool) {
  base::Runtime runtime(1, 1);
  const auto options = options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}, {"ASR_RESAMPLE_LOWPASS", "1"}});
  auto block_of = [](int i) {
    std::vector<float> samples(960);
    // The phase goes on from one block to the next, so the twelve blocks form one unbroken sine
    // and both runs receive identical input.
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.3f * std::sin(0.05f * static_cast<float>(k + 960 * i));
    return samples;
  };
  constexpr int kBlocks = 12;
  auto drain = [](base::Receiver<PcmChunk> output) {
    std::vector<PcmChunk> messages;
    while (auto chunk = output.recv_blocking()) messages.push_back(std::move(*chunk));
    return messages;
  };

  // The capacity equals the number of blocks, so every `try_send` fits although no task is reading
  // yet.
  auto [vec_tx, vec_rx] = base::make_channel<std::vector<float>>(kBlocks);
  for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(vec_tx.try_send(block_of(i)).sent());
  { auto closing = std::move(vec_tx); }
  const auto expected = drain(spawn_audio_preprocessor(runtime, std::move(vec_rx), 48000, nullptr, nullptr, 100, options));

  // Two buffers for twelve blocks: the sender gets one only after the task handed it back.
  auto pool = MonoBlockPool::create(2, 960);
  auto [block_tx, block_rx] = base::make_channel<MonoBlock>(kBlocks);
  auto output = spawn_audio_preprocessor(runtime, std::move(block_rx), 48000, nullptr, nullptr, 100, options);
  for (int i = 0; i < kBlocks; ++i) {
    MonoBlock block;
    // The deadline turns a buffer that never returns into a test failure instead of an endless
    // wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(block = pool->acquire()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(block) << "block " << i << " never came back";
    const auto samples = block_of(i);
    std::copy(samples.begin(), samples.end(), block.buffer().begin());
    // The size is set after the copy and tells the receiver how many samples of the buffer are
    // valid; here all 960 are used.
    block.set_size(samples.size());
    ASSERT_TRUE(block_tx.try_send(std::move(block)).sent());
  }
  { auto closing = std::move(block_tx); }
  const auto got = drain(std::move(output));
  // The counts must agree before the loop indexes `expected`.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pcm, expected[i].pcm) << i;
    EXPECT_EQ(got[i].last, expected[i].last) << i;
  }
  // Once the output has closed, both buffers must be back in the pool, including those of the last
  // blocks sent.
  EXPECT_EQ(pool->free_blocks(), 2u);
}

TEST(AudioPreprocessorTask, StopsSilentlyWhenTheReceiverIsGone) {
  // Declared before the runtime, so it is destroyed after it and still captures anything logged
  // while the runtime shuts down.
  base::CapturedLines lines;
  base::Runtime runtime(1, 1);
  auto [input_tx, input_rx] = base::make_channel<std::vector<float>>(1);
  {
    // The receiver is dropped at the end of this scope, before any input is sent.
    auto output = spawn_audio_preprocessor(runtime, std::move(input_rx), 16000, nullptr, nullptr, 100,
                                           options_of({{"ASR_LEAD_SILENCE_PAD_MS", "0"}}));
  }
  // The task ends at its first failed send and drops its input, which then refuses blocks.
  bool refused = false;
  // Each block is a whole chunk of 1600 samples, so the first one processed already makes the task
  // try to send. Some blocks may still be accepted before the input is dropped, hence the loop;
  // its limit of 100 keeps a task that never stops from hanging the test.
  for (int i = 0; i < 100 && !refused; ++i) refused = !input_tx.send_blocking(std::vector<float>(1600, 0.1f)).ok();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(lines.contains_fragment("pipeline 结束"));
}

}  // namespace
}  // namespace voxella::core
