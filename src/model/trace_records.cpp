/*
 * Turns the telemetry records into JSON objects, each built in one chain of field calls that
 * finishes with end(). The writers pass on what the records hold: they compute no durations, undo
 * no scaling and check no values, so units and meaning are settled by whoever fills a record. The
 * key names are spelled out here by hand, apart from the member names, so renaming a member leaves
 * its key unchanged.
 */
#include "model/trace_records.h"

#include "base/json/writer.h"

namespace voxella::model {

// The durations are copied from the row, not worked out from each other, so total_duration_ms need
// not equal the sum of the three stages. press_type is plain text here, and a value outside the
// known press types passes through unchanged.
void write_json(std::string& out, const DebugTraceRow& row) {
  base::json::ObjectWriter(out)
      .field("id", row.id)
      .field("trace_id", row.trace_id)
      .field("task_id", row.task_id)
      .field("press_type", row.press_type)
      .field("result", row.result)
      .field("error_code", row.error_code)
      .field("asr_duration_ms", row.asr_duration_ms)
      .field("organize_duration_ms", row.organize_duration_ms)
      .field("inject_duration_ms", row.inject_duration_ms)
      .field("total_duration_ms", row.total_duration_ms)
      .field("asr_provider", row.asr_provider)
      .field("llm_provider", row.llm_provider)
      .field("route_domain", row.route_domain)
      .field("route_scene", row.route_scene)
      .field("prompt_version", row.prompt_version)
      .field("created_at", row.created_at)
      .end();
}

std::string serialize_debug_trace_row(const DebugTraceRow& row) { return base::json::to_json(row); }

// The two ids are optional, since an error can arise with no known task; code, stage and message
// are plain strings with no absent state, so one left unset is an empty text.
void write_json(std::string& out, const ErrorLogRecord& record) {
  base::json::ObjectWriter(out)
      .field("trace_id", record.trace_id)
      .field("task_id", record.task_id)
      .field("error_code", record.error_code)
      .field("stage", record.stage)
      .field("message", record.message)
      .end();
}

// Scaled members go out still scaled: an average gain of 1.5 is held as 1500 and written as 1500
// under dsp_avg_gain_e3, so a reader divides by 1,000. No member is optional, so an unmeasured
// keydown_to_play_ms appears as 0, not null.
void write_json(std::string& out, const AudioPipelineTrace& trace) {
  base::json::ObjectWriter(out)
      .field("trace_id", trace.trace_id)
      .field("prewarm", trace.prewarm)
      .field("capture_to_first_cb_ms", trace.capture_to_first_cb_ms)
      .field("first_cb_samples", trace.first_cb_samples)
      .field("capture_to_preprocessor_in_ms", trace.capture_to_preprocessor_in_ms)
      .field("capture_to_preprocessor_chunk_ms", trace.capture_to_preprocessor_chunk_ms)
      .field("capture_to_ws_send_ms", trace.capture_to_ws_send_ms)
      .field("capture_sr", trace.capture_sr)
      .field("dsp_pre_rms_e6", trace.dsp_pre_rms_e6)
      .field("dsp_post_rms_e6", trace.dsp_post_rms_e6)
      .field("dsp_avg_gain_e3", trace.dsp_avg_gain_e3)
      .field("dsp_noise_est_e6", trace.dsp_noise_est_e6)
      .field("voiced_blocks_20ms", trace.voiced_blocks_20ms)
      .field("total_blocks_20ms", trace.total_blocks_20ms)
      .field("post_peak_e6", trace.post_peak_e6)
      .field("dropped_frames", trace.dropped_frames)
      .field("keydown_to_play_ms", trace.keydown_to_play_ms)
      .field("parked_ms", trace.parked_ms)
      .field("stream_rebuilt", trace.stream_rebuilt)
      .field("capture_peak_e6", trace.capture_peak_e6)
      .field("capture_fmt", trace.capture_fmt)
      .end();
}

// Writes the start and end of each stage rather than durations, unlike the DebugTraceRow form; a
// reader of this line has to subtract them itself.
void write_json(std::string& out, const PerfTrace& trace) {
  base::json::ObjectWriter(out)
      .field("trace_id", trace.trace_id)
      .field("task_id", trace.task_id)
      .field("press_type", trace.press_type)
      .field("record_start_at", trace.record_start_at)
      .field("record_end_at", trace.record_end_at)
      .field("asr_start_at", trace.asr_start_at)
      .field("asr_end_at", trace.asr_end_at)
      .field("organize_start_at", trace.organize_start_at)
      .field("organize_end_at", trace.organize_end_at)
      .field("inject_start_at", trace.inject_start_at)
      .field("inject_end_at", trace.inject_end_at)
      .field("result", trace.result)
      .field("error_code", trace.error_code)
      .end();
}

}  // namespace voxella::model
