#pragma once
// The blocking jobs through which the runtime and the command layer reach history and
// telemetry: saving a finished task with its timing trace, the retention purges, the updates of
// a shown result's row with their fall-back save, and the error-log entries. Each job is the body
// the caller runs once on the blocking pool (Runtime::spawn_blocking); it returns nothing, its
// outcome is its stderr lines and the events it sends. A job never fails its task: a failed
// timing trace does not stop the history row, and a failed row does not stop the trace event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/storage/history_store.h"
#include "adapters/storage/telemetry_service.h"
#include "base/result.h"
#include "model/finished_task.h"
#include "model/preferences.h"

namespace voxella::storage {

inline constexpr std::string_view kHistoryRecordAddedEvent = "history_record_added";
inline constexpr std::string_view kDebugTraceUpdatedEvent = "debug_trace_updated";

// The framework's broadcast to every page; the application provides the real one. A failure to
// send is the sink's to report: the jobs ignore it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Result<void> broadcast(std::string_view event, std::string_view payload_json) = 0;
};

// Writes the task's timing trace, then (with a history service) its history row, and sends
// history_record_added and then debug_trace_updated for what was stored. A row that fails for a
// reason that passes (a full disk, a read-only or busy database) is queued and written, in order,
// before the next save; the first such failure of an episode sends one error_notice.
void save_from_archive(const model::TaskRecord& record, const TelemetryService& telemetry,
                       const HistoryService* history, EventSink& events);

// The purge after every task.
void lazy_clean_expired_history(const HistoryService& history, std::int64_t retention_s);

// The purge before every listing; nothing for "manual".
void clean_history_before_list(const HistoryService& history, model::HistoryTextRetention retention);

// A shown result got its text: updates the trace's rows, or saves the record as a new row when
// no row took the text.
void update_history_text_job(const model::TaskRecord& record, std::string_view trace_id,
                             const std::optional<std::string>& final_text, const std::optional<std::string>& raw_asr,
                             const std::optional<std::string>& llm_provider, const HistoryService& history,
                             EventSink& events);

// The same when no history text is kept: only the character count is stored.
void update_history_output_job(const model::TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                               const std::optional<std::string>& llm_provider, const HistoryService& history,
                               EventSink& events);

// Error logs of the runtime, stage "runtime": without ids, and for one task.
void runtime_error_log_job(std::string error_code, std::string message, const TelemetryService& telemetry);
void task_error_log_job(std::string error_code, std::string message, std::string trace_id, std::string task_id,
                        const TelemetryService& telemetry);

// The own-key recognition path was asked for but no key is stored: an error-log file line only.
void missing_own_key_log_job(std::string trace_id, std::string task_id, const TelemetryService& telemetry);

}  // namespace voxella::storage
