#include "adapters/storage/history_jobs.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "model/history_records.h"
#include "model/trace_records.h"

namespace voxella::storage {
namespace {

constexpr std::string_view kTraceStoredLine = "[telemetry] PerfTrace 写入成功: trace_id={}, status={}";
constexpr std::string_view kTraceFileOnlyLine = "[telemetry] PerfTrace (JSONL-only): trace_id={}, status={}";
constexpr std::string_view kSaveFailedLine = "[history] save_from_archive failed: {}";
constexpr std::string_view kSavedLine = "[runtime] history saved id=Some({}) status={}";
constexpr std::string_view kTraceRowLine = "[telemetry] DebugTraceRow 写入成功: id={}, trace_id={}";
constexpr std::string_view kLazyCleanedLine = "[history] lazy cleaned expired text rows={} retention_secs={}";
constexpr std::string_view kLazyFailedLine = "[history] lazy cleanup failed: {}";
constexpr std::string_view kListCleanedLine = "[history] list 前懒清理过期正文 {} 条（retention={}s）";
constexpr std::string_view kListCleanFailedLine = "[history] list 前懒清理失败: {}";
constexpr std::string_view kFallbackFailedLine = "[runtime] history fallback save failed: {}";
constexpr std::string_view kUpdateFailedLine = "[runtime] history update failed: {}";
constexpr std::string_view kOutputFallbackFailedLine = "[runtime] history output fallback save failed: {}";
constexpr std::string_view kOutputUpdateFailedLine = "[runtime] history output update failed: {}";

constexpr std::string_view kRuntimeStage = "runtime";
constexpr std::string_view kMissingKeyCode = "ERR_SEC_002";
constexpr std::string_view kMissingKeyStage = "asr_submit";
constexpr std::string_view kMissingKeyMessage = "BYOK opt-in but key missing";

// The outcome as the lines spell it.
std::string_view outcome_line_name(model::TaskOutcome outcome) {
  switch (outcome) {
    case model::TaskOutcome::Success:
      return "Success";
    case model::TaskOutcome::Failed:
      return "Failed";
    case model::TaskOutcome::WaitingInsert:
      return "WaitingInsert";
  }
  return "Success";
}

void send_history_item(EventSink& events, model::HistoryRecord record) {
  (void)events.broadcast(kHistoryRecordAddedEvent,
                         model::serialize_history_list_item(model::to_history_list_item(std::move(record))));
}

// Inserts the record as a new row and reads it back.
base::Result<model::HistoryRecord> save_row(DatabaseManager& db, const model::TaskRecord& record) {
  auto id = insert_history_record(db, record);
  if (!id) return std::move(id).take_error();
  return get_history_record(db, *id);
}

void apply_update(HistoryUpdateResult result, const model::TaskRecord& record, const HistoryService& history,
                  EventSink& events, std::string_view fallback_failed_line, std::string_view update_failed_line) {
  switch (result.kind) {
    case HistoryUpdateResult::Kind::Updated:
      send_history_item(events, std::move(*result.record));
      return;
    case HistoryUpdateResult::Kind::NotFound: {
      // No row took the text (none yet, or a blank text): keep the result as a row of its own.
      auto saved = save_row(history.db(), record);
      if (!saved) {
        base::log_linef(fmt::runtime(fallback_failed_line), saved.error());
        return;
      }
      send_history_item(events, std::move(*saved));
      return;
    }
    case HistoryUpdateResult::Kind::Failed:
      base::log_linef(fmt::runtime(update_failed_line), result.error);
      return;
  }
}

// Clears the texts older than `retention_s`; a count is reported only when rows changed.
void purge_expired(const HistoryService& history, std::int64_t retention_s, std::string_view failed_line,
                   std::string_view cleaned_line) {
  auto changed = purge_expired_history_text(history.db(), retention_s);
  if (!changed) {
    base::log_linef(fmt::runtime(failed_line), changed.error());
    return;
  }
  if (*changed > 0) base::log_linef(fmt::runtime(cleaned_line), *changed, retention_s);
}

}  // namespace

void save_from_archive(const model::TaskRecord& record, const TelemetryService& telemetry,
                       const HistoryService* history, EventSink& events) {
  const std::string_view status = outcome_line_name(record.status);
  std::optional<model::DebugTraceRow> trace_row;
  if (auto row = telemetry.record_perf_trace(record); row) {
    base::log_linef(fmt::runtime(kTraceStoredLine), record.trace_id, status);
    trace_row = std::move(*row);
  } else {
    base::log_linef(fmt::runtime(kTraceFileOnlyLine), record.trace_id, status);
  }

  std::optional<model::HistoryRecord> stored;
  if (history) {
    auto saved = save_row(history->db(), record);
    if (saved) {
      base::log_linef(fmt::runtime(kSavedLine), saved->id.value_or(0), status);
      stored = std::move(*saved);
    } else {
      base::log_linef(fmt::runtime(kSaveFailedLine), saved.error());
    }
  }

  if (trace_row) base::log_linef(fmt::runtime(kTraceRowLine), trace_row->id, trace_row->trace_id);
  if (stored) send_history_item(events, std::move(*stored));
  if (trace_row) (void)events.broadcast(kDebugTraceUpdatedEvent, model::serialize_debug_trace_row(*trace_row));
}

void lazy_clean_expired_history(const HistoryService& history, std::int64_t retention_s) {
  purge_expired(history, retention_s, kLazyFailedLine, kLazyCleanedLine);
}

void clean_history_before_list(const HistoryService& history, model::HistoryTextRetention retention) {
  if (const auto seconds = retention_seconds(retention)) {
    purge_expired(history, *seconds, kListCleanFailedLine, kListCleanedLine);
  }
}

void update_history_text_job(const model::TaskRecord& record, std::string_view trace_id,
                             const std::optional<std::string>& final_text, const std::optional<std::string>& raw_asr,
                             const std::optional<std::string>& llm_provider, const HistoryService& history,
                             EventSink& events) {
  apply_update(update_history_final_text(history.db(), trace_id, final_text, raw_asr, llm_provider), record, history,
               events, kFallbackFailedLine, kUpdateFailedLine);
}

void update_history_output_job(const model::TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                               const std::optional<std::string>& llm_provider, const HistoryService& history,
                               EventSink& events) {
  apply_update(update_history_output_chars(history.db(), trace_id, output_chars, llm_provider), record, history, events,
               kOutputFallbackFailedLine, kOutputUpdateFailedLine);
}

void runtime_error_log_job(std::string error_code, std::string message, const TelemetryService& telemetry) {
  telemetry.record_error_log(model::ErrorLogRecord{std::nullopt, std::nullopt, std::move(error_code),
                                                   std::string(kRuntimeStage), std::move(message)});
}

void task_error_log_job(std::string error_code, std::string message, std::string trace_id, std::string task_id,
                        const TelemetryService& telemetry) {
  telemetry.record_error_log(model::ErrorLogRecord{std::move(trace_id), std::move(task_id), std::move(error_code),
                                                   std::string(kRuntimeStage), std::move(message)});
}

void missing_own_key_log_job(std::string trace_id, std::string task_id, const TelemetryService& telemetry) {
  telemetry.append_jsonl(model::ErrorLogRecord{std::move(trace_id), std::move(task_id), std::string(kMissingKeyCode),
                                               std::string(kMissingKeyStage), std::string(kMissingKeyMessage)});
}

}  // namespace voxella::storage
