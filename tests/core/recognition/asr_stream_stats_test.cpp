/*
 * Pins the text of the two log lines for a streaming session, the rules for error codes and the
 * trace record written beside them. The two formatters are first checked on their own, against
 * literal text. report_stream_stats then brings them together: it copies the dropped-frame counter
 * into the stats, logs the stats line and, when metrics are given, logs the pipeline line and
 * passes a trace to the callback. Log consumers see these strings as they stand, so a renamed or
 * reordered key fails here.
 */
#include "core/recognition/asr_stream_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"

namespace voxella::core {
namespace VOXELLA_FILE_LOCAL {

// Unset times and texts print as none while counters print 0, so a stage that was never reached
// can be told from one that took no time.
TEST(AsrStreamStats, NeverConnectedSessionPrintsNoneForEveryStageAndEmptyPath) {
  StreamStats stats;
  stats.primary_path = "opus_streaming";
  stats.preprocessor_source_sr = 48000;
  stats.preprocessor_target_sr = 16000;
  EXPECT_EQ(format_stream_stats("trace-1", stats),
            "[asr-stream] stats trace=trace-1 streaming_enabled=true ws_connect_ms=none first_audio_chunk_ms=none "
            "chunk_count=0 total_audio_ms=0 partial_count=0 first_partial_ms=none final_ms=none "
            "primary_path=opus_streaming fallback_path=none final_path=none upstream_error_code=none "
            "final_text_len=0 fallback_to_batch=false fallback_reason=none dropped_frames=0 "
            "preprocessor_source_sr=48000 preprocessor_target_sr=16000");
}

TEST(AsrStreamStats, FilledSessionPrintsEveryValue) {
  StreamStats stats;
  stats.ws_connect_ms = 12;
  // Zero is a measured value here and has to print as 0, unlike the unset field in the test
  // before.
  stats.first_audio_chunk_ms = 0;
  stats.first_partial_ms = 300;
  stats.final_ms = 900;
  stats.primary_path = "pcm_streaming";
  stats.fallback_path = "pcm_http";
  stats.final_path = "failed";
  stats.upstream_error_code = "ERR_ASR_010";
  stats.fallback_reason = "ready_timeout";
  stats.chunk_count = 7;
  stats.total_audio_ms = 700;
  stats.partial_count = 3;
  stats.final_text_len = 5;
  stats.fallback_to_batch = true;
  EXPECT_EQ(format_stream_stats("t", stats),
            "[asr-stream] stats trace=t streaming_enabled=true ws_connect_ms=12 first_audio_chunk_ms=0 "
            "chunk_count=7 total_audio_ms=700 partial_count=3 first_partial_ms=300 final_ms=900 "
            "primary_path=pcm_streaming fallback_path=pcm_http final_path=failed upstream_error_code=ERR_ASR_010 "
            "final_text_len=5 fallback_to_batch=true fallback_reason=ready_timeout dropped_frames=0 "
            "preprocessor_source_sr=0 preprocessor_target_sr=0");
}

TEST(AsrStreamStats, RegisteredCodesAreElevenBytesWithThreeDigits) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  // White space around the code is trimmed before the length is checked, and both the SEC and ASR
  // families pass. "ERR_ASR_0011" has 12 bytes and "ERR_ASR_00" has 10, so both fail. The
  // Arabic-Indic digits take two bytes each, which makes 8 + 6 = 14 bytes.
  const std::vector<Case> cases = {
      {" ERR_SEC_001 ", "ERR_SEC_001"},
      {"ERR_ASR_007", "ERR_ASR_007"},
      {"\tERR_ASR_123\n", "ERR_ASR_123"},
      {"ERR_ASR_0011", "unregistered"},
      {"ERR_ASR_A01", "unregistered"},
      {"err_asr_007", "unregistered"},
      {"", "unregistered"},
      {"ERR_ASR_7", "unregistered"},
      {"ERR_LLM_001", "unregistered"},
      {"ERR_ASR_00", "unregistered"},
      {"ERR_ASR_٠٠١", "unregistered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_asr_error_code(c.text), c.normalized) << c.text;
    // Both functions have to agree on each input, so the yes-or-no check trims as well: "
    // ERR_SEC_001 " counts as registered.
    EXPECT_EQ(is_registered_asr_error_code(c.text), c.normalized != "unregistered") << c.text;
  }
}

// The nonzero numbers written here all differ, so two fields swapped in a formatter or in the
// trace would change the expected text.
AudioPipelineSnapshot measured_snapshot() {
  AudioPipelineSnapshot m;
  m.prewarm = true;
  m.capture_to_first_cb_ms = 15;
  m.first_cb_samples = 960;
  m.capture_to_preprocessor_in_ms = 16;
  m.capture_to_preprocessor_chunk_ms = 120;
  // For this stage the log line reads 0 as not measured and prints none, while parked_ms=0 below
  // is printed as 0. The JSON trace keeps the plain 0 for both.
  m.capture_to_ws_send_ms = 0;
  m.dsp_pre_rms_e6 = 1;
  m.dsp_post_rms_e6 = 2;
  m.dsp_avg_gain_e3 = 3;
  m.dsp_noise_est_e6 = 4;
  m.voiced_blocks_20ms = 5;
  m.total_blocks_20ms = 6;
  m.post_peak_e6 = 7;
  m.keydown_to_play_ms = 8;
  m.parked_ms = 0;
  m.stream_rebuilt = false;
  m.capture_peak_e6 = 9;
  m.capture_fmt = kCaptureFmtI16;
  return m;
}

// The duration is derived from samples and rate: 960 * 1000 / 48000 = 20 ms.
TEST(AsrStreamStats, PipelineLineShowsUnmeasuredStagesAsNoneAndTheFirstBlockDuration) {
  EXPECT_EQ(format_audio_pipeline_line("t", measured_snapshot(), 48000),
            "[audio-pipeline] trace=t prewarm=true capture_to_first_cb_ms=15 first_cb_samples=960 "
            "first_cb_duration_ms=20 capture_to_preprocessor_in_ms=16 capture_to_preprocessor_chunk_ms=120 "
            "capture_to_ws_send_ms=none capture_sr=48000 parked_ms=0 stream_rebuilt=false");

  struct Case {
    std::uint64_t samples;
    std::uint32_t rate;
    std::string fragment;
  };
  // A rate of 0 gives 0 instead of a division by zero. One sample at 16000 Hz lasts 0.0625 ms and
  // is cut to 0. In the last row the multiplication by 1000 would overflow, so the result stays at
  // the largest 64-bit value. The space closing each fragment makes the whole number match, so 10
  // cannot pass for 100.
  const std::vector<Case> cases = {
      {960, 0, "first_cb_duration_ms=0 "},
      {441, 44100, "first_cb_duration_ms=10 "},
      {1, 16000, "first_cb_duration_ms=0 "},
      // The product saturates instead of wrapping round to a small number.
      {UINT64_MAX / 10, 1, "first_cb_duration_ms=18446744073709551615 "},
  };
  for (const auto& c : cases) {
    AudioPipelineSnapshot m;
    m.first_cb_samples = c.samples;
    const std::string line = format_audio_pipeline_line("t", m, c.rate);
    EXPECT_NE(line.find(c.fragment), std::string::npos) << line;
    EXPECT_NE(line.find("capture_to_first_cb_ms=none "), std::string::npos) << line;
  }
}

TEST(AsrStreamStats, ReportWithMetricsLogsBothLinesAndWritesTheTraceAsMeasured) {
  // The metrics object is filled field by field from the snapshot. capture_to_ws_send_ms,
  // parked_ms and stream_rebuilt are left at their defaults, which must equal the 0, 0 and false
  // that measured_snapshot sets.
  auto metrics = std::make_shared<AudioPipelineMetrics>(base::Clock::now());
  const AudioPipelineSnapshot want = measured_snapshot();
  metrics->prewarm = want.prewarm;
  metrics->capture_to_first_cb_ms = want.capture_to_first_cb_ms;
  metrics->first_cb_samples = want.first_cb_samples;
  metrics->capture_to_preprocessor_in_ms = want.capture_to_preprocessor_in_ms;
  metrics->capture_to_preprocessor_chunk_ms = want.capture_to_preprocessor_chunk_ms;
  metrics->dsp_pre_rms_e6 = want.dsp_pre_rms_e6;
  metrics->dsp_post_rms_e6 = want.dsp_post_rms_e6;
  metrics->dsp_avg_gain_e3 = want.dsp_avg_gain_e3;
  metrics->dsp_noise_est_e6 = want.dsp_noise_est_e6;
  metrics->voiced_blocks_20ms = want.voiced_blocks_20ms;
  metrics->total_blocks_20ms = want.total_blocks_20ms;
  metrics->post_peak_e6 = want.post_peak_e6;
  metrics->keydown_to_play_ms = want.keydown_to_play_ms;
  metrics->capture_peak_e6 = want.capture_peak_e6;
  metrics->capture_fmt = want.capture_fmt;
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(4);

  std::vector<model::AudioPipelineTrace> written;
  StreamStats stats;
  base::CapturedLines lines;
  // stats is also an output: the report stores the counter's value in it before formatting, which
  // is why the logged line already shows 4.
  report_stream_stats(stats, dropped, "trace-9", metrics, 48000,
                      [&](const model::AudioPipelineTrace& trace) { written.push_back(trace); });

  EXPECT_EQ(stats.dropped_frames, 4u);
  ASSERT_EQ(lines.lines().size(), 2u);
  EXPECT_TRUE(lines.lines()[0].starts_with("[asr-stream] stats trace=trace-9 ")) << lines.lines()[0];
  EXPECT_NE(lines.lines()[0].find(" dropped_frames=4 "), std::string::npos);
  // The formatter can serve as the expected value because the test above compares its output with
  // literal text.
  EXPECT_EQ(lines.lines()[1], format_audio_pipeline_line("trace-9", want, 48000));
  ASSERT_EQ(written.size(), 1u);
  std::string json;
  model::write_json(json, written[0]);
  // The trace holds raw measures: it has no derived first block duration, writes the unsent stage
  // as 0 instead of none, and takes dropped_frames from the shared counter, not from the metrics.
  EXPECT_EQ(json,
            R"({"trace_id":"trace-9","prewarm":true,"capture_to_first_cb_ms":15,"first_cb_samples":960,)"
            R"("capture_to_preprocessor_in_ms":16,"capture_to_preprocessor_chunk_ms":120,"capture_to_ws_send_ms":0,)"
            R"("capture_sr":48000,"dsp_pre_rms_e6":1,"dsp_post_rms_e6":2,"dsp_avg_gain_e3":3,"dsp_noise_est_e6":4,)"
            R"("voiced_blocks_20ms":5,"total_blocks_20ms":6,"post_peak_e6":7,"dropped_frames":4,)"
            R"("keydown_to_play_ms":8,"parked_ms":0,"stream_rebuilt":false,"capture_peak_e6":9,"capture_fmt":"i16"})");
}

TEST(AsrStreamStats, ReportWithoutMetricsOrCounterLogsOnlyTheStatsLine) {
  StreamStats stats;
  stats.dropped_frames = 99;  // a stale value is replaced by the missing counter's 0
  bool wrote = false;
  base::CapturedLines lines;
  // Both pointers are null: a missing counter counts as 0, and missing metrics suppress the
  // pipeline line as well as the callback.
  report_stream_stats(stats, nullptr, "t", nullptr, 16000, [&](const model::AudioPipelineTrace&) { wrote = true; });
  EXPECT_EQ(stats.dropped_frames, 0u);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.lines()[0].starts_with("[asr-stream] stats trace=t "));
  EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace voxella::core
