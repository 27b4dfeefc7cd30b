/*
 * Maps finished tasks to rows of history_records and back, through fixed SQL texts whose values
 * are bound by position. The public operations follow one path: take the database guard, run the
 * statement through a helper that expects the lock to be held, and put the failed step in front of
 * the cause. A lock error is passed on without that prefix. Reads share one column list, one enum
 * of column positions and one row reader, which have to change together. The two updates share a
 * closing step that fills the model provider and re-reads the newest row while the guard is still
 * held.
 */
#include "adapters/storage/history_store.h"

#include <fmt/format.h>

#include <limits>

#include "base/json/names.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::storage {
namespace {

using model::HistoryRecord;

// In these error texts the last placeholder takes the cause; where there is an id or trace_id, it
// comes first. The arguments of each Errf call must keep that order.
constexpr std::string_view kInsertFailedText = "插入历史记录失败: {}";
constexpr std::string_view kGetFailedText = "查询历史记录 id={} 失败: {}";
constexpr std::string_view kPrepareListFailedText = "准备查询语句失败: {}";
constexpr std::string_view kListFailedText = "查询历史记录失败: {}";
constexpr std::string_view kHistoryDeleteFailedText = "删除历史记录 id={} 失败: {}";
constexpr std::string_view kDeleteAllFailedText = "清空全部历史记录失败: {}";
constexpr std::string_view kPurgeFailedText = "清理已保存历史正文失败: {}";
constexpr std::string_view kPurgeExpiredFailedText = "清理过期历史正文失败: {}";
constexpr std::string_view kNewestFailedText = "查询最新历史记录时间失败: {}";
constexpr std::string_view kTraceRowFailedText = "查询 trace_id={} 的历史记录失败: {}";
constexpr std::string_view kUpdateTextFailedText = "更新历史正文失败: {}";
constexpr std::string_view kUpdateCountFailedText = "更新历史字数失败: {}";
constexpr std::string_view kReReadFailedText = "查询更新后的历史记录失败: {}";
constexpr std::string_view kOutOfRangeText = "integer {} is out of range for a 64-bit signed column";
constexpr std::string_view kRowFailedLine = "[database] 解析历史记录行失败: {}";

constexpr std::string_view kUnknownApp = "unknown";

// The order here is what Column counts on, so a column added or moved in one must be added or
// moved in the other. focus_snapshot_json is written and purged but not selected, so a record read
// back never carries it.
#define VOXELLA_HISTORY_COLUMNS                                      \
  "SELECT id, trace_id, task_id, press_type, raw_asr, final_text,\n" \
  "domain, scene, style, prompt_version,\n"                          \
  "app_name, app_executable, window_title,\n"                        \
  "duration_ms, output_chars, status, error_code, created_at\n"

constexpr std::string_view kGetSql = VOXELLA_HISTORY_COLUMNS "FROM history_records WHERE id = ?1";
constexpr std::string_view kListSql = VOXELLA_HISTORY_COLUMNS "FROM history_records ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kNewestOfTraceSql =
    VOXELLA_HISTORY_COLUMNS "FROM history_records WHERE trace_id = ?1 ORDER BY id DESC LIMIT 1";
#undef VOXELLA_HISTORY_COLUMNS

// The seventeen placeholders are filled in exactly this order by insert_row. id and created_at are
// not among them, so their values are left to the table's definition.
constexpr std::string_view kInsertSql =
    "INSERT INTO history_records (\n"
    "trace_id, task_id, press_type, raw_asr, final_text,\n"
    "domain, scene, style, prompt_version,\n"
    "app_name, app_executable, window_title,\n"
    "focus_snapshot_json, duration_ms, output_chars,\n"
    "status, error_code\n"
    ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";
constexpr std::string_view kDeleteSql = "DELETE FROM history_records WHERE id = ?1";
constexpr std::string_view kDeleteAllSql = "DELETE FROM history_records";
// The WHERE clause does not alter what is removed, but it keeps rows that are already bare out of
// the update, so the returned count covers only rows that still held something.
constexpr std::string_view kPurgeSql =
    "UPDATE history_records\n"
    "SET raw_asr = NULL, final_text = NULL,\n"
    "window_title = NULL, focus_snapshot_json = NULL\n"
    "WHERE raw_asr IS NOT NULL OR final_text IS NOT NULL\n"
    "OR window_title IS NOT NULL OR focus_snapshot_json IS NOT NULL";
// Compared as UTC texts with milliseconds so a text goes exactly when its retention has passed,
// whatever offset created_at carries; "now" is the program's wall clock, which tests can pin.
constexpr std::string_view kPurgeExpiredSql =
    "UPDATE history_records\n"
    "SET raw_asr = NULL, final_text = NULL,\n"
    "window_title = NULL, focus_snapshot_json = NULL\n"
    "WHERE (raw_asr IS NOT NULL OR final_text IS NOT NULL\n"
    "OR window_title IS NOT NULL OR focus_snapshot_json IS NOT NULL)\n"
    "AND created_at IS NOT NULL\n"
    "AND strftime('%Y-%m-%d %H:%M:%f', created_at) <= strftime('%Y-%m-%d %H:%M:%f', ?2, ?1 || ' seconds')";
// Uses the purge's index on the same expression.
constexpr std::string_view kCreatedAfterSql =
    "SELECT EXISTS (SELECT 1 FROM history_records\n"
    "WHERE strftime('%Y-%m-%d %H:%M:%f', created_at) > strftime('%Y-%m-%d %H:%M:%f', ?1))";
// EXISTS yields one row holding 0 or 1 even for an empty table, so a missing trace is an ordinary
// false and not a no-rows error.
constexpr std::string_view kTraceHasRowSql = "SELECT EXISTS (SELECT 1 FROM history_records WHERE trace_id = ?1)";
// final_text is overwritten, while COALESCE keeps a recognised text the row already has and takes
// ?2 only where it is NULL. If ?2 is NULL as well, the column stays NULL.
constexpr std::string_view kUpdateTextSql =
    "UPDATE history_records\n"
    "SET final_text = ?1,\n"
    "raw_asr = COALESCE(raw_asr, ?2),\n"
    "output_chars = ?3\n"
    "WHERE trace_id = ?4";
constexpr std::string_view kUpdateCountSql =
    "UPDATE history_records\n"
    "SET output_chars = ?1\n"
    "WHERE trace_id = ?2";
// This writes to the timing traces, not to history; a provider already recorded there wins over
// the new one.
constexpr std::string_view kFillProviderSql =
    "UPDATE perf_traces\n"
    "SET llm_provider = COALESCE(llm_provider, ?1)\n"
    "WHERE trace_id = ?2";

// Zero-based positions in the shared SELECT list: kRawAsr is 4 because raw_asr is the fifth
// column, and kCreatedAt is 17, the last of eighteen. A mismatch would still compile and put
// values in the wrong fields.
enum Column : int {
  kId,
  kTraceId,
  kTaskId,
  kPressType,
  kRawAsr,
  kFinalText,
  kDomain,
  kScene,
  kStyle,
  kPromptVersion,
  kAppName,
  kAppExecutable,
  kWindowTitle,
  kDurationMs,
  kOutputChars,
  kStatus,
  kErrorCode,
  kCreatedAt,
};

// Looks the stored name up in the JSON name table of E. A NULL column gives an absent value, and
// the caller decides whether that stays absent or gets a fallback.
template <class E>
std::optional<E> enum_column(const Statement& row, int column) {
  auto text = row.column_text(column);
  if (!text) return std::nullopt;
  return json_names(base::json::Tag<E>{}).find(*text);
}

// A negative number cannot be a count, so it reads as absent; the cast would otherwise turn -1
// into 18446744073709551615.
std::optional<std::uint64_t> count_column(const Statement& row, int column) {
  auto value = row.column_int64(column);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The result has two layers: an error means the value does not fit, while a success holding
// nothing means there was no value and NULL is to be stored. 9223372036854775807 passes; one more
// is refused instead of wrapping to a negative number.
base::Result<std::optional<std::int64_t>> signed_value(const std::optional<std::uint64_t>& value) {
  if (!value) return std::optional<std::int64_t>();
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return base::Errf(kOutOfRangeText, *value);
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

// Needs the caller to hold the lock. Both numbers are range-checked before any SQL runs, so a
// value that is too large leaves no row behind.
base::Result<std::int64_t> insert_row(Connection& conn, const model::TaskRecord& record) {
  std::optional<std::uint64_t> output_chars = record.output_chars;
  // Counts Unicode scalars, not bytes: a final text of "你好" counts 2, although it takes 6 bytes in
  // UTF-8. With neither a count nor a text, the column gets NULL.
  if (!output_chars && record.final_text) output_chars = base::utf8::count_scalars(*record.final_text);
  auto duration = signed_value(record.duration_ms);
  if (!duration) return std::move(duration).take_error();
  auto chars = signed_value(output_chars);
  if (!chars) return std::move(chars).take_error();

  // The snapshot repeats the window title that also goes into its own column, which is why the
  // purges must clear both.
  std::string focus_json;
  model::write_json(focus_json, model::FocusSnapshot{record.app_name, record.app_executable, record.window_title});
  const RouteNames route = route_names(record);
  auto ran = run_statement(conn, kInsertSql, record.trace_id, record.task_id,
                           model::kPressTypeNames.name(record.press_type), record.raw_asr, record.final_text,
                           route.domain, route.scene, base::json::optional_name(record.style), record.prompt_version,
                           record.app_name, record.app_executable, record.window_title, focus_json, *duration, *chars,
                           model::kTaskOutcomeNames.name(record.status), record.error_code);
  if (!ran) return std::move(ran).take_error();
  // SQLite keeps this id per connection, so it belongs to this row only because the lock lets no
  // other insert in between.
  return conn.last_insert_rowid();
}

// A change statement: the number of rows it changed.
template <class... Values>
base::Result<std::int64_t> run_counted(Connection& conn, std::string_view sql, const Values&... values) {
  // changes() reports on the connection's latest change statement, so it has to be read before
  // another one runs on the same connection.
  if (auto ran = run_statement(conn, sql, values...); !ran) return std::move(ran).take_error();
  return conn.changes();
}

// Steps 4 and 5 of both updates, still under the update's lock.
HistoryUpdateResult fill_provider_and_re_read(Connection& conn, std::string_view trace_id,
                                              const std::optional<std::string>& llm_provider) {
  // An absent provider, or one that is blank after trimming, is skipped so that an empty name
  // cannot fill the gap and block a real one later.
  if (llm_provider) {
    const std::string_view provider = base::utf8::trim(*llm_provider);
    if (!provider.empty()) {
      // Only fills a gap in the timing trace; the history update already succeeded.
      (void)run_statement(conn, kFillProviderSql, provider, trace_id);
    }
  }
  // Several rows may share the trace and all were updated, but only the one with the highest id is
  // returned. A failure here is reported as Failed even though the UPDATE has already run; nothing
  // in this function takes it back.
  auto row = select_one(conn, kNewestOfTraceSql, read_history_row, trace_id);
  if (!row) return HistoryUpdateResult::failed(base::Errf(kReReadFailedText, row.error()).message);
  return HistoryUpdateResult::updated(std::move(*row));
}

}  // namespace

base::Result<std::int64_t> insert_history_record(DatabaseManager& db, const model::TaskRecord& record) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto id = insert_row(**guard, record);
  if (!id) return base::Errf(kInsertFailedText, id.error());
  return id;
}

base::Result<HistoryRecord> get_history_record(DatabaseManager& db, std::int64_t id) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto row = select_one(**guard, kGetSql, read_history_row, id);
  if (!row) return base::Errf(kGetFailedText, id, row.error());
  return row;
}

base::Result<std::vector<HistoryRecord>> list_recent_history(DatabaseManager& db, std::uint32_t limit) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto statement = (*guard)->prepare(kListSql);
  if (!statement) return base::Errf(kPrepareListFailedText, statement.error());
  // Widening from 32 unsigned bits keeps the limit from turning negative, which SQLite would read
  // as no limit at all. A limit of 0 lists nothing.
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(limit)); !bound) {
    return base::Errf(kListFailedText, bound.error());
  }
  return read_rows(*statement, read_history_row,
                   [](const std::string& error) { base::log_linef(fmt::runtime(kRowFailedLine), error); });
}

base::Result<void> delete_history_row(DatabaseManager& db, std::int64_t id) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto done = run_statement(**guard, kDeleteSql, id);
  if (!done) return base::Errf(kHistoryDeleteFailedText, id, done.error());
  return base::Ok();
}

base::Result<std::int64_t> delete_all_history_rows(DatabaseManager& db) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto deleted = run_counted(**guard, kDeleteAllSql);
  if (!deleted) return base::Errf(kDeleteAllFailedText, deleted.error());
  return deleted;
}

base::Result<std::int64_t> purge_history_text(DatabaseManager& db) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto changed = run_counted(**guard, kPurgeSql);
  if (!changed) return base::Errf(kPurgeFailedText, changed.error());
  return changed;
}

base::Result<std::int64_t> purge_expired_history_text(DatabaseManager& db, std::int64_t retention_s) {
  // Zero would put the cut-off at the present moment and strip every text created up to now, so it
  // must not reach the SQL.
  if (retention_s < 1) return std::int64_t{0};
  // The SQL appends " seconds" to this, so 3600 becomes "-3600 seconds". At 12:00:00.000 the
  // cut-off is then 11:00:00.000: a row created at that instant loses its texts, and one created a
  // millisecond later keeps them.
  const std::string modifier = "-" + std::to_string(retention_s);
  // Read before the lock is taken: a long wait can only make the cut-off older, so a text may go
  // at a later purge but not too early.
  const std::string now = base::format_utc_millis(base::wall_now());
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto changed = run_counted(**guard, kPurgeExpiredSql, modifier, now);
  if (!changed) return base::Errf(kPurgeExpiredFailedText, changed.error());
  return changed;
}

// The comparison is strict, so a row stamped with the same millisecond as `now` does not count. A
// row without a creation time does not count either, since comparing NULL is never true in SQL.
base::Result<bool> has_history_created_after(DatabaseManager& db, base::WallTime now) {
  const std::string stamp = base::format_utc_millis(now);
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto found = select_one(
      **guard, kCreatedAfterSql, [](const Statement& row) { return row.column_int64(0).value_or(0) != 0; }, stamp);
  if (!found) return base::Errf(kNewestFailedText, found.error());
  return found;
}

base::Result<bool> has_history_of_trace(DatabaseManager& db, std::string_view trace_id) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  auto found = select_one(
      **guard, kTraceHasRowSql, [](const Statement& row) { return row.column_int64(0).value_or(0) != 0; }, trace_id);
  if (!found) return base::Errf(kTraceRowFailedText, trace_id, found.error());
  return found;
}

HistoryUpdateResult update_history_final_text(DatabaseManager& db, std::string_view trace_id,
                                              const std::optional<std::string>& final_text,
                                              const std::optional<std::string>& raw_asr,
                                              const std::optional<std::string>& llm_provider) {
  // Absent and blank texts return before the lock is taken, so they cannot overwrite a text that
  // is already stored.
  if (!final_text) return HistoryUpdateResult::not_found();
  const std::string_view text = base::utf8::trim(*final_text);
  if (text.empty()) return HistoryUpdateResult::not_found();

  auto guard = db.lock();
  if (!guard) return HistoryUpdateResult::failed(guard.error());
  Connection& conn = **guard;
  // Counted on the trimmed text, the same one that is stored, so the count and the text of the row
  // agree.
  const auto chars = static_cast<std::int64_t>(base::utf8::count_scalars(text));
  auto changed = run_counted(conn, kUpdateTextSql, text, raw_asr, chars, trace_id);
  if (!changed) return HistoryUpdateResult::failed(base::Errf(kUpdateTextFailedText, changed.error()).message);
  // SQLite counts the rows the WHERE clause matched, even if their values stay the same. Zero
  // therefore means that no row has this trace, and repeating the same update still counts as
  // Updated.
  if (*changed == 0) return HistoryUpdateResult::not_found();
  return fill_provider_and_re_read(conn, trace_id, llm_provider);
}

HistoryUpdateResult update_history_output_chars(DatabaseManager& db, std::string_view trace_id,
                                                std::uint64_t output_chars,
                                                const std::optional<std::string>& llm_provider) {
  auto guard = db.lock();
  if (!guard) return HistoryUpdateResult::failed(guard.error());
  Connection& conn = **guard;
  auto count = signed_value(output_chars);
  // The first * opens the result and the second the optional inside it, which cannot be empty
  // because a plain number was passed in. A count out of range skips the SQL and joins the same
  // error path as a failed statement.
  auto changed = count ? run_counted(conn, kUpdateCountSql, **count, trace_id)
                       : base::Result<std::int64_t>(std::move(count).take_error());
  if (!changed) return HistoryUpdateResult::failed(base::Errf(kUpdateCountFailedText, changed.error()).message);
  if (*changed == 0) return HistoryUpdateResult::not_found();
  return fill_provider_and_re_read(conn, trace_id, llm_provider);
}

base::Result<HistoryText> load_history_text(DatabaseManager& db, std::int64_t id) {
  // get_history_record takes the lock and gives it back before returning, so no guard is held or
  // needed here.
  auto record = get_history_record(db, id);
  if (!record) return std::move(record).take_error();
  HistoryText text{id, std::move(record->final_text)};
  if (text.final_text && text.final_text->empty()) text.final_text.reset();
  return text;
}

RouteNames route_names(const model::TaskRecord& record) {
  // Without a route both names stay absent, so the two columns are NULL together.
  if (!record.route) return {};
  return {std::string(model::kDomainNames.name(record.route->domain)),
          std::string(model::kSceneNames.name(record.route->scene))};
}

// Expects a row from the shared column list. Fallbacks hide a difference: a purged window title
// reads as an empty string, whereas purged recognised and final texts read as absent.
HistoryRecord read_history_row(const Statement& row) {
  HistoryRecord r;
  r.id = row.column_int64(kId);
  r.trace_id = row.column_text(kTraceId).value_or("");
  r.task_id = row.column_text(kTaskId).value_or("");
  r.press_type = enum_column<model::PressType>(row, kPressType).value_or(model::PressType::Short);
  r.raw_asr = row.column_text(kRawAsr);
  r.final_text = row.column_text(kFinalText);
  r.domain = enum_column<model::Domain>(row, kDomain);
  r.scene = enum_column<model::Scene>(row, kScene);
  r.style = enum_column<model::StylePreference>(row, kStyle);
  r.prompt_version = row.column_text(kPromptVersion);
  r.app_name = row.column_text(kAppName).value_or(std::string(kUnknownApp));
  r.app_executable = row.column_text(kAppExecutable).value_or(std::string(kUnknownApp));
  r.window_title = row.column_text(kWindowTitle).value_or("");
  r.duration_ms = count_column(row, kDurationMs);
  r.output_chars = count_column(row, kOutputChars);
  r.status = enum_column<model::TaskOutcome>(row, kStatus).value_or(model::TaskOutcome::Success);
  r.error_code = row.column_text(kErrorCode);
  r.created_at = row.column_text(kCreatedAt);
  return r;
}

}  // namespace voxella::storage
