/*
 * Stores what an archived task leaves behind, corrects its history row later, clears expired texts
 * and passes error records to telemetry. save_from_archive appends the trace to the JSONL file and
 * then writes the database rows through write_save; rows that fail for a passing reason wait in
 * the queue held by HistoryService, which write_pending drains before the next save. That queue
 * with its counters and episode flag is shared state, used here under its mutex. The update jobs
 * bypass the queue, which is why write_pending looks for an existing row before inserting. Storage
 * failures end in log lines and not in return values.
 */
#include "adapters/storage/history_jobs.h"

#include <fmt/format.h>

#include <utility>

#include "base/json/writer.h"
#include "base/log.h"
#include "base/time.h"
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
constexpr std::string_view kClockJumpedLine =
    "[history] retention purge waits for the next task: wall clock moved {}s against the steady clock";
constexpr std::string_view kClockBehindLine =
    "[history] retention purge waits for the next task: wall clock is earlier than the newest created_at";
constexpr std::string_view kListCleanFailedLine = "[history] list 前懒清理失败: {}";
constexpr std::string_view kFallbackFailedLine = "[runtime] history fallback save failed: {}";
constexpr std::string_view kUpdateFailedLine = "[runtime] history update failed: {}";
constexpr std::string_view kOutputFallbackFailedLine = "[runtime] history output fallback save failed: {}";
constexpr std::string_view kOutputUpdateFailedLine = "[runtime] history output update failed: {}";

constexpr std::string_view kQueuedLine =
    "[history] save queued until the database takes writes again: pending={}, err={}";
constexpr std::string_view kQueueFullLine =
    "[history] save queue full ({}): later records are not kept until it drains";
constexpr std::string_view kQueuedRowSkippedLine = "[history] queued row of trace_id={} skipped: the trace has a row";
constexpr std::string_view kQueueWrittenLine = "[history] queued saves written: {}";
constexpr std::string_view kQueueDroppedLine = "[history] {} records past the save queue's bound of {} were not kept";

constexpr std::string_view kErrorNoticeEvent = "error_notice";
constexpr std::string_view kSaveDeferredCode = "ERR_STO_001";
constexpr std::string_view kSaveDeferredMessage = "历史记录暂时无法保存，将在恢复后自动补存";

constexpr std::string_view kRuntimeStage = "runtime";
constexpr std::string_view kMissingKeyCode = "ERR_SEC_002";
constexpr std::string_view kMissingKeyStage = "asr_submit";
constexpr std::string_view kMissingKeyMessage = "BYOK opt-in but key missing";

// The outcome as the lines spell it.
std::string_view outcome_line_name(model::TaskOutcome outcome) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when an outcome is added. The return after the switch serves values outside the enum.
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

std::string save_deferred_notice() {
  std::string out;
  base::json::ObjectWriter(out).field("code", kSaveDeferredCode).field("message", kSaveDeferredMessage).end();
  return out;
}

void send_history_item(EventSink& events, model::HistoryRecord record) {
  (void)events.broadcast(kHistoryRecordAddedEvent,
                         model::serialize_history_list_item(model::to_history_list_item(std::move(record))));
}

// Inserts the record as a new row and reads it back.
base::Result<model::HistoryRecord> save_row(DatabaseManager& db, const model::TaskRecord& record) {
  // Events need the row as the database holds it, including its id, hence the read after the
  // insert. If only the read fails, the caller sees an error although the row exists; a queued
  // retry then finds that row by its trace_id and does not insert a second one.
  auto id = insert_history_record(db, record);
  if (!id) return std::move(id).take_error();
  return get_history_record(db, *id);
}

// Shared end of both update jobs: sends the changed row, inserts the record when no row was
// changed, or logs the error. The two line parameters let the log tell which job failed.
void apply_update(HistoryUpdateResult result, const model::TaskRecord& record, const HistoryService& history,
                  EventSink& events, std::string_view fallback_failed_line, std::string_view update_failed_line) {
  switch (result.kind) {
    case HistoryUpdateResult::Kind::Updated:
      // An Updated result must carry its record, as it is dereferenced without a test.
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
      // A failed update is not followed by an insert: the row may well exist, and a second one
      // would duplicate the task in the history.
      base::log_linef(fmt::runtime(update_failed_line), result.error);
      return;
  }
}

// Writes what is left of `save` (its timing-trace row, then its history row) and sends the events
// of what was stored. A part that fails for a reason that passes stays in `save` and its error is
// returned; a part that fails for good is dropped with its line, as it would repeat the failure.
std::optional<std::string> write_save(PendingSave& save, const TelemetryService& telemetry,
                                      const HistoryService* history, EventSink& events) {
  // The flags in `save` say which parts are still to be written, and they are changed in place. If
  // the trace row is stored and the history row fails for a passing reason, trace ends false and
  // row stays true, so a retry writes the history row alone.
  const model::TaskRecord& record = save.record;
  const std::string_view status = outcome_line_name(record.status);
  std::optional<std::string> passing;
  // Clears the flag when repeating cannot help and leaves it set otherwise. When both parts fail
  // for passing reasons the first error is returned; when the failures are permanent nothing is
  // returned, and the caller treats the save as done.
  const auto keep_if_passing = [&](bool& part, const std::string& error) {
    part = is_passing_storage_failure(error);
    if (part && !passing) passing = error;
  };

  std::optional<model::DebugTraceRow> trace_row;
  if (save.trace) {
    if (auto row = telemetry.insert_perf_trace_row(record); row) {
      base::log_linef(fmt::runtime(kTraceStoredLine), record.trace_id, status);
      trace_row = std::move(*row);
      save.trace = false;
    } else {
      base::log_linef(fmt::runtime(kTraceFileOnlyLine), record.trace_id, status);
      keep_if_passing(save.trace, row.error());
    }
  }

  std::optional<model::HistoryRecord> stored;
  // The pointer is tested as well as the flag because save_from_archive also calls this without a
  // history service.
  if (save.row && history) {
    auto saved = save_row(history->db(), record);
    if (saved) {
      base::log_linef(fmt::runtime(kSavedLine), saved->id.value_or(0), status);
      stored = std::move(*saved);
      save.row = false;
    } else {
      base::log_linef(fmt::runtime(kSaveFailedLine), saved.error());
      keep_if_passing(save.row, saved.error());
    }
  }

  // Events wait until both inserts have been tried, so a listener that queries the database on the
  // first event can already find the other row if it was stored. The history event goes out before
  // the trace event.
  if (trace_row) base::log_linef(fmt::runtime(kTraceRowLine), trace_row->id, trace_row->trace_id);
  if (stored) send_history_item(events, std::move(*stored));
  if (trace_row) (void)events.broadcast(kDebugTraceUpdatedEvent, model::serialize_debug_trace_row(*trace_row));
  return passing;
}

// Writes the queued saves in order and ends the episode when all are written; returns the error
// of the first one that still fails (it and those after it stay queued).
std::optional<std::string> write_pending(PendingSaves& pending, const TelemetryService& telemetry,
                                         const HistoryService& history, EventSink& events) {
  // Works on the front entry by reference and pops it only when nothing is left to retry. Flags
  // cleared by write_save thus survive a failed attempt, and saves keep their order. The caller
  // must hold the queue's mutex.
  while (!pending.entries.empty()) {
    PendingSave& save = pending.entries.front();
    if (save.row) {
      // A shown result's update may have saved the record already, as its fall-back.
      auto saved_already = has_history_of_trace(history.db(), save.record.trace_id);
      // Stops before inserting when the lookup itself fails, as an insert without that answer
      // could duplicate the row.
      if (!saved_already) return saved_already.error();
      if (*saved_already) {
        base::log_linef(fmt::runtime(kQueuedRowSkippedLine), save.record.trace_id);
        // Only the history part is dropped; a trace row still owed is written by write_save below.
        save.row = false;
      }
    }
    if (auto failed = write_save(save, telemetry, &history, events)) return failed;
    pending.entries.pop_front();
    ++pending.written;
  }
  // Ordinary saves come through here with an empty queue, and the flag keeps them from printing a
  // line. Resetting it together with the counters lets the next failure notify the user again.
  if (pending.episode) {
    base::log_linef(fmt::runtime(kQueueWrittenLine), pending.written);
    if (pending.dropped > 0) base::log_linef(fmt::runtime(kQueueDroppedLine), pending.dropped, kMaxPendingSaves);
    pending.episode = false;
    pending.written = 0;
    pending.dropped = 0;
  }
  return std::nullopt;
}

// Keeps `save` behind the others; the first failure of an episode is shown to the user once.
void queue_save(PendingSaves& pending, PendingSave save, const std::string& error, EventSink& events) {
  // Example: save A fails, the notice goes out and pending is 1. Save B arrives while A still
  // fails, so B is queued without a second notice and pending is 2. Save C arrives after recovery:
  // A and B are written, the episode ends, and C goes to the database directly.
  if (!pending.episode) {
    pending.episode = true;
    (void)events.broadcast(kErrorNoticeEvent, save_deferred_notice());
  }
  // At the bound the new save is given up and the queued ones stay. The post-increment prints the
  // line for the first loss only, yet counts each one for the summary that write_pending prints at
  // the end of the episode.
  if (pending.entries.size() >= kMaxPendingSaves) {
    if (pending.dropped++ == 0) base::log_linef(fmt::runtime(kQueueFullLine), kMaxPendingSaves);
    return;
  }
  pending.entries.push_back(std::move(save));
  base::log_linef(fmt::runtime(kQueuedLine), pending.entries.size(), error);
}

// Whether the wall clock can age texts now; says why not when it cannot.
base::Result<bool> clock_trusted(const HistoryService& history) {
  // The jump is checked first because it needs no database query. Its count is divided by 1000 for
  // the line, so 7200000 prints as 7200s.
  if (const auto jump = history.purge_clock().take_jump()) {
    base::log_linef(fmt::runtime(kClockJumpedLine), jump->count() / 1000);
    return false;
  }
  // A row created later than the present time shows that the wall clock now reads earlier than it
  // once did, so ages computed from it would be wrong.
  auto ahead = has_history_created_after(history.db(), base::wall_now());
  if (!ahead) return std::move(ahead).take_error();
  if (*ahead) base::log_linef(fmt::runtime(kClockBehindLine));
  return !*ahead;
}

// Clears the texts older than `retention_s`; a count is reported only when rows changed. A wall
// clock that jumped waits for the next purge rather than clearing texts that are not yet due.
void purge_expired(const HistoryService& history, std::int64_t retention_s, std::string_view failed_line,
                   std::string_view cleaned_line) {
  // A retention of zero or less clears nothing, and neither the clock nor the database is
  // consulted.
  if (retention_s < 1) return;
  auto trusted = clock_trusted(history);
  // A clock check that fails is handled like an untrusted clock: in doubt the texts are kept,
  // since clearing cannot be undone.
  if (!trusted) {
    base::log_linef(fmt::runtime(failed_line), trusted.error());
    return;
  }
  if (!*trusted) return;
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
  // Appended once, ahead of the lock and of any database attempt, so retries from the queue do not
  // repeat the line.
  append_perf_trace_jsonl(telemetry.folder(), sanitize_perf_trace(record.perf_trace));
  // Without a history service the row flag starts false, which leaves only the trace row to write.
  PendingSave save{record, history != nullptr, true};
  if (!history) {
    (void)write_save(save, telemetry, nullptr, events);
    // The queue belongs to the history service, so without one a trace row that fails is logged by
    // write_save and not retried.
    return;
  }
  PendingSaves& pending = history->pending_saves();
  // Held from the retry of older saves to the queueing of this one. Otherwise two archived tasks
  // could write the same front entry twice, or a newer save could overtake an older one. Events
  // are also broadcast while it is held.
  std::lock_guard lock(pending.mutex);
  // Older saves first: while they cannot be written, this one waits behind them.
  if (auto blocked = write_pending(pending, telemetry, *history, events)) {
    queue_save(pending, std::move(save), *blocked, events);
    return;
  }
  // Only what write_save left unfinished is queued, because it has already cleared the flags of
  // the stored parts in `save`.
  if (auto failed = write_save(save, telemetry, history, events)) queue_save(pending, std::move(save), *failed, events);
}

void lazy_clean_expired_history(const HistoryService& history, std::int64_t retention_s) {
  purge_expired(history, retention_s, kLazyFailedLine, kLazyCleanedLine);
}

void clean_history_before_list(const HistoryService& history, model::HistoryTextRetention retention) {
  // A retention setting that gives no number of seconds skips the purge entirely.
  if (const auto seconds = retention_seconds(retention)) {
    purge_expired(history, *seconds, kListCleanFailedLine, kListCleanedLine);
  }
}

// The whole record comes along with the changed fields because apply_update inserts it when no row
// took the text.
void update_history_text_job(const model::TaskRecord& record, std::string_view trace_id,
                             const std::optional<std::string>& final_text, const std::optional<std::string>& raw_asr,
                             const std::optional<std::string>& llm_provider, const HistoryService& history,
                             EventSink& events) {
  apply_update(update_history_final_text(history.db(), trace_id, final_text, raw_asr, llm_provider), record, history,
               events, kFallbackFailedLine, kUpdateFailedLine);
}

// Takes the same path as update_history_text_job but passes a character count in place of the
// text.
void update_history_output_job(const model::TaskRecord& record, std::string_view trace_id, std::uint64_t output_chars,
                               const std::optional<std::string>& llm_provider, const HistoryService& history,
                               EventSink& events) {
  apply_update(update_history_output_chars(history.db(), trace_id, output_chars, llm_provider), record, history, events,
               kOutputFallbackFailedLine, kOutputUpdateFailedLine);
}

// No task is involved here, so the two leading fields, which task_error_log_job fills with
// trace_id and task_id, stay empty.
void runtime_error_log_job(std::string error_code, std::string message, const TelemetryService& telemetry) {
  telemetry.record_error_log(model::ErrorLogRecord{std::nullopt, std::nullopt, std::move(error_code),
                                                   std::string(kRuntimeStage), std::move(message)});
}

void task_error_log_job(std::string error_code, std::string message, std::string trace_id, std::string task_id,
                        const TelemetryService& telemetry) {
  telemetry.record_error_log(model::ErrorLogRecord{std::move(trace_id), std::move(task_id), std::move(error_code),
                                                   std::string(kRuntimeStage), std::move(message)});
}

// Uses append_jsonl, unlike the two jobs above, which call record_error_log. Code, stage and
// message are fixed, so the caller supplies just the ids.
void missing_own_key_log_job(std::string trace_id, std::string task_id, const TelemetryService& telemetry) {
  telemetry.append_jsonl(model::ErrorLogRecord{std::move(trace_id), std::move(task_id), std::string(kMissingKeyCode),
                                               std::string(kMissingKeyStage), std::string(kMissingKeyMessage)});
}

}  // namespace voxella::storage
