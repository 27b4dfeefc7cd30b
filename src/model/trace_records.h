#pragma once
// The telemetry records: the timing-trace row the pages' developer view lists, the error log the
// runtime writes, the capture report of one streamed recording, and the JSON line form of a
// timing trace. Each writer follows the record's fixed key order with absent values as null.

#include <cstdint>
#include <optional>
#include <string>

#include "model/finished_task.h"

namespace voxella::model {

// One stored timing trace as the pages see it, with its stage durations in milliseconds.
struct DebugTraceRow {
  std::int64_t id = 0;
  std::string trace_id;
  std::string task_id;
  std::string press_type;  // as the row stores it, any text
  std::string result;
  std::optional<std::string> error_code;
  std::optional<std::uint64_t> asr_duration_ms;
  std::optional<std::uint64_t> organize_duration_ms;
  std::optional<std::uint64_t> inject_duration_ms;
  std::optional<std::uint64_t> total_duration_ms;
  std::optional<std::string> asr_provider;
  std::optional<std::string> llm_provider;
  std::optional<std::string> route_domain;
  std::optional<std::string> route_scene;
  std::optional<std::string> prompt_version;
  std::string created_at;  // as the table stores it

  friend bool operator==(const DebugTraceRow&, const DebugTraceRow&) = default;
};

// One error log: which task (when known), which code, where, and the description.
struct ErrorLogRecord {
  std::optional<std::string> trace_id;
  std::optional<std::string> task_id;
  std::string error_code;  // e.g. "ERR_ASR_009"
  std::string stage;       // e.g. "runtime", "asr_submit"
  std::string message;

  friend bool operator==(const ErrorLogRecord&, const ErrorLogRecord&) = default;
};

// The capture report of one streamed recording, written out as filled by the recognition client.
// "_e6" / "_e3" fields hold the quantity times 1,000,000 / 1,000.
struct AudioPipelineTrace {
  std::string trace_id;
  bool prewarm = false;
  std::uint64_t capture_to_first_cb_ms = 0;
  std::uint64_t first_cb_samples = 0;
  std::uint64_t capture_to_preprocessor_in_ms = 0;
  std::uint64_t capture_to_preprocessor_chunk_ms = 0;
  std::uint64_t capture_to_ws_send_ms = 0;
  std::uint32_t capture_sr = 0;
  std::uint64_t dsp_pre_rms_e6 = 0;
  std::uint64_t dsp_post_rms_e6 = 0;
  std::uint64_t dsp_avg_gain_e3 = 0;
  std::uint64_t dsp_noise_est_e6 = 0;
  std::uint64_t voiced_blocks_20ms = 0;
  std::uint64_t total_blocks_20ms = 0;
  std::uint64_t post_peak_e6 = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t keydown_to_play_ms = 0;  // 0 when not measured
  std::uint64_t parked_ms = 0;
  bool stream_rebuilt = false;
  std::uint64_t capture_peak_e6 = 0;
  std::string capture_fmt = "unknown";  // "f32", "i16", "u16" or "unknown"

  friend bool operator==(const AudioPipelineTrace&, const AudioPipelineTrace&) = default;
};

// The sixteen keys of a DebugTraceRow, every one written.
void write_json(std::string& out, const DebugTraceRow& row);
// A DebugTraceRow as its own JSON text (event payload and list item).
std::string serialize_debug_trace_row(const DebugTraceRow& row);

// The five keys in declaration order: the error-log line of a code the error table lacks.
void write_json(std::string& out, const ErrorLogRecord& record);

// The twenty-one keys of the capture report in field order.
void write_json(std::string& out, const AudioPipelineTrace& trace);

// The timing-trace line: trace_id, task_id, press_type, the eight stage times, result, error_code.
void write_json(std::string& out, const PerfTrace& trace);

}  // namespace voxella::model
