#pragma once
// The statistics of one streaming recognition session and their report: one statistics line per
// session and, when the audio pipeline measured the recording, one pipeline line and one record in
// audio_pipeline.jsonl. Also the form of a registered error code, the only codes the recognition
// client keeps, logs and forwards.
//
// The session and the HTTP fallback fill `StreamStats`; the session reports it exactly once,
// after its final decision. The report reads the shared counters once each, without a lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/audio_pipeline_metrics.h"
#include "model/trace_records.h"

namespace voxella::core {

inline constexpr std::string_view kUnregisteredErrorCode = "unregistered";

struct StreamStats {
  std::optional<std::uint64_t> ws_connect_ms;
  std::optional<std::uint64_t> first_audio_chunk_ms;
  std::optional<std::uint64_t> first_partial_ms;
  std::optional<std::uint64_t> final_ms;
  std::string primary_path;   // "opus_streaming" or "pcm_streaming"
  std::string fallback_path;  // "none", "opus_http" or "pcm_http"
  std::string final_path;     // "streaming", "failed", "opus_http" or "pcm_http"
  std::optional<std::string> upstream_error_code;
  std::optional<std::string> fallback_reason;
  std::uint64_t chunk_count = 0;
  std::uint64_t total_audio_ms = 0;
  std::uint64_t partial_count = 0;
  std::uint64_t final_text_len = 0;
  std::uint64_t dropped_frames = 0;  // set by the report
  std::uint32_t preprocessor_source_sr = 0;
  std::uint32_t preprocessor_target_sr = 0;
  bool fallback_to_batch = false;
};

// Capture blocks the capture callback could not queue, shared with the capture thread.
using DroppedFramesCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where the pipeline record goes; the default appends it to audio_pipeline.jsonl.
using PipelineTraceWriter = std::function<void(const model::AudioPipelineTrace& trace)>;

// True when `text`, trimmed, is exactly "ERR_ASR_" or "ERR_SEC_" and three ASCII digits.
bool is_registered_asr_error_code(std::string_view text);

// The trimmed code when it is registered, else "unregistered".
std::string normalize_asr_error_code(std::string_view text);

// "[asr-stream] stats trace=… streaming_enabled=true …".
std::string format_stream_stats(std::string_view trace_id, const StreamStats& stats);

// "[audio-pipeline] trace=… prewarm=… …"; stage times of 0 print as none.
std::string format_audio_pipeline_line(std::string_view trace_id, const AudioPipelineSnapshot& metrics,
                                       std::uint32_t capture_rate);

// The telemetry record of the recording; stage times are written as they are, 0 included.
model::AudioPipelineTrace audio_pipeline_trace(std::string_view trace_id, const AudioPipelineSnapshot& metrics,
                                               std::uint64_t dropped_frames, std::uint32_t capture_rate);

// Sets stats.dropped_frames from the counter (0 without one) and logs the statistics line; with
// metrics also logs the pipeline line and hands the record to `write_trace`. Never fails.
void report_stream_stats(StreamStats& stats, const DroppedFramesCounter& dropped_frames, std::string_view trace_id,
                         const std::shared_ptr<AudioPipelineMetrics>& metrics, std::uint32_t capture_rate,
                         const PipelineTraceWriter& write_trace);

}  // namespace voxella::core
