/*
 * Renders a session's statistics as log lines and a telemetry record, and tests the shape of error
 * codes. report_stream_stats drives the output: it first copies the dropped-frame count into the
 * stats, so that the line and the record agree, then logs the statistics and, given metrics,
 * formats one snapshot twice. The formatters work from their arguments alone and share small
 * helpers that print missing values as "none".
 */
#include "core/recognition/asr_stream_stats.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "base/utf8.h"

namespace voxella::core {
namespace {

// Used through fmt::runtime, so the compiler does not match it against its arguments: the 18
// placeholders must stay in step with the argument list in format_stream_stats, and one without an
// argument throws at run time.
constexpr std::string_view kStatsLine =
    "[asr-stream] stats trace={} streaming_enabled=true ws_connect_ms={} first_audio_chunk_ms={} chunk_count={} "
    "total_audio_ms={} partial_count={} first_partial_ms={} final_ms={} primary_path={} fallback_path={} "
    "final_path={} upstream_error_code={} final_text_len={} fallback_to_batch={} fallback_reason={} "
    "dropped_frames={} preprocessor_source_sr={} preprocessor_target_sr={}";
constexpr std::string_view kPipelineLine =
    "[audio-pipeline] trace={} prewarm={} capture_to_first_cb_ms={} first_cb_samples={} first_cb_duration_ms={} "
    "capture_to_preprocessor_in_ms={} capture_to_preprocessor_chunk_ms={} capture_to_ws_send_ms={} capture_sr={} "
    "parked_ms={} stream_rebuilt={}";
constexpr std::string_view kStatsNone = "none";
constexpr std::string_view kStatsAsrPrefix = "ERR_ASR_";
constexpr std::string_view kStatsSecPrefix = "ERR_SEC_";
// Either 8-character prefix plus three digits. The digit loop starts at the length of the first
// prefix for both, which holds only while they are equally long.
constexpr std::size_t kStatsCodeLength = 11;
constexpr std::uint64_t kMsPerSecond = 1000;

std::string or_none(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string(kStatsNone);
}
// The view points into the optional, which must outlive the formatting.
std::string_view or_none(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : kStatsNone;
}
std::string_view path_or_none(const std::string& path) { return path.empty() ? kStatsNone : std::string_view(path); }
// For these plain numbers 0 itself prints as none; an optional holding 0 goes through or_none and
// prints as 0.
std::string stage_or_none(std::uint64_t value) { return value == 0 ? std::string(kStatsNone) : std::to_string(value); }
std::string_view flag(bool value) { return value ? "true" : "false"; }

bool is_stats_digit(char c) { return c >= '0' && c <= '9'; }

// Multiplies before dividing to keep precision: 512 samples at 48000 Hz give 512000 / 48000 = 10
// ms, rounded down, where dividing first would give 0. A rate of 0 returns 0 instead of dividing
// by it.
std::uint64_t first_cb_duration_ms(std::uint64_t samples, std::uint32_t capture_rate) {
  if (capture_rate == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Past the largest value that can be multiplied by 1000 the product is pinned at the maximum
  // rather than wrapping to a small number.
  const std::uint64_t product = samples > kMax / kMsPerSecond ? kMax : samples * kMsPerSecond;
  return product / capture_rate;
}

}  // namespace

// Checks the form, not a list of known codes: " ERR_ASR_009 " passes after trimming, "ERR_ASR_09"
// fails on length and "ERR_ASR_0x9" on the digit test.
bool is_registered_asr_error_code(std::string_view text) {
  const std::string_view code = base::utf8::trim(text);
  if (code.size() != kStatsCodeLength) return false;
  if (!code.starts_with(kStatsAsrPrefix) && !code.starts_with(kStatsSecPrefix)) return false;
  for (std::size_t i = kStatsAsrPrefix.size(); i < kStatsCodeLength; ++i) {
    if (!is_stats_digit(code[i])) return false;
  }
  return true;
}

std::string normalize_asr_error_code(std::string_view text) {
  if (!is_registered_asr_error_code(text)) return std::string(kUnregisteredErrorCode);
  return std::string(base::utf8::trim(text));
}

std::string format_stream_stats(std::string_view trace_id, const StreamStats& stats) {
  return fmt::format(fmt::runtime(kStatsLine), trace_id, or_none(stats.ws_connect_ms),
                     or_none(stats.first_audio_chunk_ms), stats.chunk_count, stats.total_audio_ms, stats.partial_count,
                     or_none(stats.first_partial_ms), or_none(stats.final_ms), path_or_none(stats.primary_path),
                     path_or_none(stats.fallback_path), path_or_none(stats.final_path),
                     or_none(stats.upstream_error_code), stats.final_text_len, flag(stats.fallback_to_batch),
                     or_none(stats.fallback_reason), stats.dropped_frames, stats.preprocessor_source_sr,
                     stats.preprocessor_target_sr);
}

std::string format_audio_pipeline_line(std::string_view trace_id, const AudioPipelineSnapshot& m,
                                       std::uint32_t capture_rate) {
  // Only the four stage times turn 0 into none; samples, parked time and capture rate print as
  // they are.
  return fmt::format(fmt::runtime(kPipelineLine), trace_id, flag(m.prewarm), stage_or_none(m.capture_to_first_cb_ms),
                     m.first_cb_samples, first_cb_duration_ms(m.first_cb_samples, capture_rate),
                     stage_or_none(m.capture_to_preprocessor_in_ms), stage_or_none(m.capture_to_preprocessor_chunk_ms),
                     stage_or_none(m.capture_to_ws_send_ms), capture_rate, m.parked_ms, flag(m.stream_rebuilt));
}

model::AudioPipelineTrace audio_pipeline_trace(std::string_view trace_id, const AudioPipelineSnapshot& m,
                                               std::uint64_t dropped_frames, std::uint32_t capture_rate) {
  model::AudioPipelineTrace trace;
  trace.trace_id = std::string(trace_id);
  trace.prewarm = m.prewarm;
  trace.capture_to_first_cb_ms = m.capture_to_first_cb_ms;
  trace.first_cb_samples = m.first_cb_samples;
  trace.capture_to_preprocessor_in_ms = m.capture_to_preprocessor_in_ms;
  trace.capture_to_preprocessor_chunk_ms = m.capture_to_preprocessor_chunk_ms;
  trace.capture_to_ws_send_ms = m.capture_to_ws_send_ms;
  // With the rate and first_cb_samples both stored, a reader can work out the first block's
  // duration, which is not set here.
  trace.capture_sr = capture_rate;
  trace.dsp_pre_rms_e6 = m.dsp_pre_rms_e6;
  trace.dsp_post_rms_e6 = m.dsp_post_rms_e6;
  trace.dsp_avg_gain_e3 = m.dsp_avg_gain_e3;
  trace.dsp_noise_est_e6 = m.dsp_noise_est_e6;
  trace.voiced_blocks_20ms = m.voiced_blocks_20ms;
  trace.total_blocks_20ms = m.total_blocks_20ms;
  trace.post_peak_e6 = m.post_peak_e6;
  trace.dropped_frames = dropped_frames;
  trace.keydown_to_play_ms = m.keydown_to_play_ms;
  trace.parked_ms = m.parked_ms;
  trace.stream_rebuilt = m.stream_rebuilt;
  trace.capture_peak_e6 = m.capture_peak_e6;
  trace.capture_fmt = std::string(capture_format_label(m.capture_fmt));
  return trace;
}

void report_stream_stats(StreamStats& stats, const DroppedFramesCounter& dropped_frames, std::string_view trace_id,
                         const std::shared_ptr<AudioPipelineMetrics>& metrics, std::uint32_t capture_rate,
                         const PipelineTraceWriter& write_trace) {
  // Relaxed order is enough, as only the number itself is used and no other data is read on the
  // strength of it.
  stats.dropped_frames = dropped_frames ? dropped_frames->load(std::memory_order_relaxed) : 0;
  base::log_line(format_stream_stats(trace_id, stats));
  if (!metrics) return;
  // One snapshot, so the line and the record show the same values.
  const AudioPipelineSnapshot snapshot = metrics->snapshot();
  base::log_line(format_audio_pipeline_line(trace_id, snapshot, capture_rate));
  // An empty std::function throws when called, so without a writer the record is skipped.
  if (write_trace) write_trace(audio_pipeline_trace(trace_id, snapshot, stats.dropped_frames, capture_rate));
}

}  // namespace voxella::core
