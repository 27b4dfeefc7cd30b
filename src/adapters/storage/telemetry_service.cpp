/*
 * Appends perf traces, error logs and audio pipeline traces as JSON lines in one telemetry folder,
 * and stores the first two in SQLite as well when a database is attached. Every append ends in
 * append_line, which holds one process-wide mutex while it repairs a torn file end, writes and
 * undoes a failed write. The file line is written before the database row, so a missing or failing
 * database does not cost the line. Perf results and error messages are narrowed on the way in, and
 * stored traces are read back with durations computed from their timestamps. The error-code lookup
 * is read without a lock, so it has to be installed before other threads record errors.
 */
#include "adapters/storage/telemetry_service.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "adapters/storage/history_store.h"
#include "adapters/storage/storage_name.h"
#include "base/c_file.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace voxella::storage {
namespace {

namespace fs = std::filesystem;
using model::DebugTraceRow;

// Stands in for a missing LocalAppData folder, which makes the telemetry path relative to the
// process's working directory.
constexpr std::string_view kCurrentFolder = ".";

constexpr std::string_view kCodesLoadedLine = "[telemetry] 已加载 {} 条错误码定义";
constexpr std::string_view kWriteFailedLine = "[telemetry] 写入 {} 失败: {}";
constexpr std::string_view kTornTailLine = "[telemetry] {} 末尾不完整的 {} 字节已截去";
constexpr std::string_view kErrorLogStoredLine = "[telemetry] error_log 写入成功: id={}, code={}";
constexpr std::string_view kErrorLogDbFailedLine = "[telemetry] error_log DB 写入失败: {}";
constexpr std::string_view kTraceRowFailedLine = "[database] 解析 debug_trace 行失败: {}";

constexpr std::string_view kInsertTraceFailedText = "插入 perf_trace 失败: {}";
constexpr std::string_view kReadBackFailedText = "查询 debug_trace id={} 失败: {}";
constexpr std::string_view kTracePrepareListFailedText = "准备 debug_traces 查询失败: {}";
constexpr std::string_view kTraceListFailedText = "查询 debug_traces 失败: {}";
constexpr std::string_view kInsertErrorLogFailedText = "插入 error_log 失败: {}";
constexpr std::string_view kRedactedMessage = "redacted_message len={}";
constexpr std::string_view kUnknownReason = "unknown error";

// Severity of the database row when the lookup does not know the code; a known code brings its
// own.
constexpr std::string_view kUnknownCodeSeverity = "error";

// How much of a file's end is read at a time while looking for its last line feed.
constexpr std::size_t kTailScanChunk = 4096;

constexpr std::string_view kFailedPrefix = "failed:";
// Only this longer prefix admits a code, while the shorter one above marks where the character
// check starts, so "ERR_" is checked along with the rest.
constexpr std::string_view kFailedCodePrefix = "failed:ERR_";
// Results stored word for word. "failed:CANCELED" has to be listed because it lacks "ERR_", and
// kRedactedResult is listed so that narrowing an already narrowed trace changes nothing.
constexpr std::array<std::string_view, 5> kKeptResults = {"success", "waiting_insert", kRedactedResult,
                                                          "failed:CANCELED", "help_me_do_dispatched"};

// Both bounds are inclusive; kana, punctuation, spaces and ideographs outside this block end a
// run.
constexpr char32_t kIdeographFirst = U'\u4E00';
constexpr char32_t kIdeographLast = U'\u9FFF';

// The 18 parameters follow the argument order in insert_perf_trace, so a new column has to be
// added in both places at the same position. created_at is not supplied here and is left to the
// table's definition.
constexpr std::string_view kInsertTraceSql =
    "INSERT INTO perf_traces ( trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, "
    "asr_end_at, organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, "
    "asr_provider, llm_provider, route_domain, route_scene, prompt_version ) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)";
// A macro, because adjacent string literals are joined at compile time, which lets both SELECTs
// share one column list. The order has to match TraceColumn, and the trailing space separates the
// table name from the clause that follows.
#define VOXELLA_TRACE_COLUMNS                                                                              \
  "SELECT id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at, "   \
  "organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, asr_provider, " \
  "llm_provider, route_domain, route_scene, prompt_version, created_at FROM perf_traces "

constexpr std::string_view kReadOneSql = VOXELLA_TRACE_COLUMNS "WHERE id = ?1";
constexpr std::string_view kTraceListSql = VOXELLA_TRACE_COLUMNS "ORDER BY id DESC LIMIT ?1";
#undef VOXELLA_TRACE_COLUMNS
constexpr std::string_view kInsertErrorLogSql =
    "INSERT INTO error_logs ( trace_id, task_id, error_code, stage, severity, message, details_json ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Column indexes of the two SELECTs.
struct TraceColumn {
  // Unscoped, so the names convert to the int that the column helpers take. Numbering starts at 0
  // like SQLite's column indexes: kId reads column 0, kResult column 12 and kCreatedAt column 19.
  // Inserting a name in the middle shifts all later ones, so the SELECT list has to change with
  // it.
  enum : int {
    kId,
    kTraceId,
    kTaskId,
    kPressType,
    kRecordStartAt,
    kRecordEndAt,
    kAsrStartAt,
    kAsrEndAt,
    kOrganizeStartAt,
    kOrganizeEndAt,
    kInjectStartAt,
    kInjectEndAt,
    kResult,
    kErrorCode,
    kAsrProvider,
    kLlmProvider,
    kRouteDomain,
    kRouteScene,
    kPromptVersion,
    kCreatedAt,
  };
};

// Chooses whether an append logs its failure and any torn tail it cut off; the file handling is
// the same for both.
enum class FailureReport { Print, Silent };

// One lock for every telemetry append in the process: a line is one write, but not every
// platform's append mode makes a write atomic against another thread's.
std::mutex& append_mutex() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static std::mutex mutex;
  return mutex;
}

std::string system_reason(int error_number) {
  // A short write or failed open need not set errno, and the message for 0 would read like
  // success.
  if (error_number == 0) return std::string(kUnknownReason);
  return std::generic_category().message(error_number);
}

std::size_t write_all(std::FILE* out, std::string_view bytes) {
  // With an item size of 1 the result is a byte count, so a partial write shows up as a number
  // below bytes.size(). The bytes may still sit in the stdio buffer, which is why the caller also
  // checks the flush.
  return std::fwrite(bytes.data(), 1, bytes.size(), out);
}

std::atomic<TelemetryWrite>& telemetry_write() {
  // Atomic, so the write function can be swapped while another thread is appending.
  static std::atomic<TelemetryWrite> write{&write_all};
  return write;
}

// The offset just past the last line feed of `file` (0 when it has none), searching back from
// `size` (at least 1); nothing when the file cannot be read.
std::optional<std::uint64_t> end_of_last_line(const fs::path& file, std::uint64_t size) {
  // Binary mode keeps stream positions equal to byte offsets, which the caller uses to cut the
  // file.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The usual case, a whole last line, costs one byte's read.
  char last = 0;
  in.seekg(static_cast<std::streamoff>(size - 1));
  if (!in.get(last)) return std::nullopt;
  if (last == '\n') return size;
  std::array<char, kTailScanChunk> chunk{};
  // `end` is exclusive. The final byte is already known not to be a line feed, so the search
  // starts just before it.
  std::uint64_t end = size - 1;
  while (end > 0) {
    // With a size of 10000 the chunks cover bytes 5903 to 9998, then 1807 to 5902, then 0 to 1806.
    const std::uint64_t begin = end > chunk.size() ? end - chunk.size() : 0;
    in.seekg(static_cast<std::streamoff>(begin));
    in.read(chunk.data(), static_cast<std::streamsize>(end - begin));
    // A short read also sets the stream's fail state, so a file that shrank meanwhile is reported
    // as unreadable instead of being searched in stale chunk bytes.
    if (!in) return std::nullopt;
    for (std::uint64_t at = end; at > begin; --at) {
      // `at` is one past the byte examined, so it is already the offset wanted. For "ab\ncd" the
      // line feed is byte 2 and the result is 3, which keeps "ab\n".
      if (chunk[at - begin - 1] == '\n') return at;
    }
    end = begin;
  }
  // No line feed anywhere means the whole file is one unfinished line, and the caller cuts it to
  // nothing.
  return std::uint64_t{0};
}

// A line that a crash or a full disk cut short has no line feed, and the next record would be
// glued to it. It is cut back to the last whole line rather than ended with a line feed: the torn
// record cannot be read either way, and this way every line of the file reads as one record.
// Returns the file's size afterwards (0 when it does not exist yet), or the reason it failed.
base::Result<std::uint64_t> end_torn_tail(const fs::path& file, FailureReport report) {
  // The error_code overloads keep file system failures out of exceptions, so they come back as the
  // reason text.
  std::error_code error;
  const bool exists = fs::exists(file, error);
  if (error) return base::Err(error.message());
  if (!exists) return std::uint64_t{0};
  const std::uint64_t size = fs::file_size(file, error);
  if (error) return base::Err(error.message());
  // end_of_last_line reads the byte at size - 1, so an empty file must not reach it.
  if (size == 0) return size;
  const std::optional<std::uint64_t> whole = end_of_last_line(file, size);
  if (!whole) return base::Err(system_reason(errno));
  if (*whole == size) return size;
  fs::resize_file(file, *whole, error);
  if (error) return base::Err(error.message());
  if (report == FailureReport::Print) base::log_linef(fmt::runtime(kTornTailLine), file.string(), size - *whole);
  return *whole;
}

// Appends `json` and a line feed to `file` as one write, opening and closing the file around it.
// A write that fails part-way is cut back to the size before it, so a failed append costs only
// its own record and never leaves half a line for the next one to be glued to.
void append_line(const fs::path& file, std::string json, FailureReport report) {
  // Added before the write so that record and line feed travel in one buffer; a line without its
  // line feed would count as torn at the next append.
  json += '\n';
  std::string reason;
  {
    // Held from the size check to the cut-back. If another thread could append in between, cutting
    // back to size_before would remove its finished line too.
    std::lock_guard lock(append_mutex());
    auto size_before = end_torn_tail(file, report);
    if (!size_before) {
      reason = size_before.error();
    } else {
      // Cleared so that an error left by an earlier call is not reported as the reason for this
      // one.
      errno = 0;
      // Append mode creates a missing file but not a missing folder, and binary mode keeps the
      // line feed a single byte.
      std::FILE* out = base::open_c_file(file, "ab");
      if (out != nullptr) {
        const std::size_t written = telemetry_write().load()(out, json);
        // fwrite may only fill the buffer, so a full disk often shows up first here or in fclose.
        const bool flushed = std::fflush(out) == 0;
        const int write_errno = errno;
        // Closed in a statement of its own, not inside the condition below, so the handle is
        // released even when the write or flush failed.
        const bool closed = std::fclose(out) == 0;
        if (written == json.size() && flushed && closed) return;
        reason = system_reason(errno != 0 ? errno : write_errno);
        std::error_code ignored;
        // Done after the close, when no buffered bytes can still reach the file. A failure here is
        // ignored because end_torn_tail removes an unfinished line at the next append.
        fs::resize_file(file, *size_before, ignored);
      } else {
        reason = system_reason(errno);
      }
    }
  }
  // Logged after the lock is released, so slow log output does not hold up other appends.
  if (report == FailureReport::Print) base::log_linef(fmt::runtime(kWriteFailedLine), file.string(), reason);
}

template <class T>
void append_record(const fs::path& file, const T& record, FailureReport report) {
  append_line(file, base::json::to_json(record), report);
}

// Absent covers NULL and also any value not stored as text, since column_text converts nothing.
std::optional<std::string> text_or_absent(const Statement& row, int column) { return row.column_text(column); }

std::string text_or_empty(const Statement& row, int column) { return row.column_text(column).value_or(""); }

// Inserts the narrowed `trace` with the provider, route and prompt of the task it belongs to.
base::Result<std::int64_t> insert_perf_trace(Connection& conn, const model::TaskRecord& record,
                                             const model::PerfTrace& t) {
  const RouteNames route = route_names(record);
  // Values bind by position from ?1 to ?18. The absent optionals among them are stored as NULL.
  auto ran = run_statement(conn, kInsertTraceSql, t.trace_id, t.task_id, model::kPressTypeNames.name(t.press_type),
                           t.record_start_at, t.record_end_at, t.asr_start_at, t.asr_end_at, t.organize_start_at,
                           t.organize_end_at, t.inject_start_at, t.inject_end_at, t.result, t.error_code,
                           record.asr_provider, record.llm_provider, route.domain, route.scene, record.prompt_version);
  if (!ran) return std::move(ran).take_error();
  // The row id belongs to the connection, not to this statement, so the caller must hold the
  // database lock from the insert through this read.
  return conn.last_insert_rowid();
}

// Explicit ASCII ranges, because isalnum depends on the locale and would also accept lower case.
bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// "failed:ERR_TIMEOUT_2" is kept, while "failed:ERR_no reply" is not, because of its lower case
// letters and space. Free text after a failure therefore does not get through.
bool is_kept_result(std::string_view result) {
  for (std::string_view kept : kKeptResults) {
    if (result == kept) return true;
  }
  if (!result.starts_with(kFailedCodePrefix)) return false;
  for (char c : result.substr(kFailedPrefix.size())) {
    if (!is_code_char(c)) return false;
  }
  return true;
}

// The error-log line of a code the table describes: its keys in alphabetical order.
std::string known_code_line(const model::ErrorLogRecord& record, std::string_view message,
                            const ErrorCodeFacts& facts) {
  // The text comes from `message` because record.message is still unredacted. The timestamp is the
  // moment the line is built, not a time taken from the record.
  std::string out;
  out.reserve(128);
  base::json::ObjectWriter(out)
      .field("category", facts.category)
      .field("code", record.error_code)
      .field("default_action", facts.default_action)
      .field("message", message)
      .field("severity", facts.severity)
      .field("stage", record.stage)
      .field("task_id", record.task_id)
      .field("timestamp", base::format_local_exact(base::wall_now()))
      .field("trace_id", record.trace_id)
      .field("user_message", facts.user_message)
      .end();
  return out;
}

// Holds the facts that have no column of their own in error_logs; severity is left out because it
// has one.
std::string details_json(const ErrorCodeFacts& facts) {
  std::string out;
  base::json::ObjectWriter(out)
      .field("category", facts.category)
      .field("default_action", facts.default_action)
      .field("user_message", facts.user_message)
      .end();
  return out;
}

void write_error_line(const fs::path& folder, const model::ErrorLogRecord& record, const std::string& message,
                      const std::optional<ErrorCodeFacts>& facts) {
  const fs::path file = folder / kErrorLogsFileName;
  if (facts) {
    append_line(file, known_code_line(record, message, *facts), FailureReport::Print);
    return;
  }
  // A copy, since the record is const and its own message must not reach the file. Without facts
  // the record is serialised as it is, so this line has a different set of keys from
  // known_code_line.
  model::ErrorLogRecord redacted = record;
  redacted.message = message;
  append_record(file, redacted, FailureReport::Print);
}

fs::path telemetry_folder_below(const std::optional<fs::path>& local_app_data) {
  // An empty path is treated like an absent one; otherwise the result would be a bare relative
  // path.
  fs::path root = local_app_data && !local_app_data->empty() ? *local_app_data : fs::path(kCurrentFolder);
  return root / app_storage_name() / kTelemetryFolderName;
}

}  // namespace

TelemetryWrite set_telemetry_write_for_tests(TelemetryWrite write) {
  // Null restores the normal writer, so the stored pointer is never null when append_line calls
  // it. The previous function is returned for the caller to put back.
  return telemetry_write().exchange(write != nullptr ? write : &write_all);
}

fs::path telemetry_dir(const LocalAppDataSource& local_app_data) {
  // The source is called only when one is set, and again on each call, because the path is not
  // cached.
  return telemetry_folder_below(local_app_data ? local_app_data() : std::nullopt);
}

// Does not create the folder; new_telemetry_service does that, and a direct caller has to provide
// an existing one.
TelemetryService::TelemetryService(fs::path folder, SharedDatabase db)
    : folder_(std::move(folder)), db_(std::move(db)) {}

void TelemetryService::attach_database(SharedDatabase db) {
  std::lock_guard lock(db_mutex_);
  // The first database stays for the life of the service; a later one is dropped, and attaching
  // null leaves the slot open.
  if (!db_) db_ = std::move(db);
}

SharedDatabase TelemetryService::database() const {
  std::lock_guard lock(db_mutex_);
  // Returns a copy of the shared pointer, so the database stays alive while the caller works and
  // db_mutex_ is not held during SQL.
  return db_;
}

// `code_count` is only logged and not checked against the lookup. lookup_ is replaced without a
// lock, so this must not run alongside find_code.
void TelemetryService::install_error_codes(ErrorCodeLookup lookup, std::size_t code_count) {
  lookup_ = std::move(lookup);
  base::log_linef(fmt::runtime(kCodesLoadedLine), code_count);
}

std::optional<ErrorCodeFacts> TelemetryService::find_code(std::string_view code) const {
  // Before a lookup is installed every code counts as unknown, and error lines take the plain
  // record form.
  if (!lookup_) return std::nullopt;
  return lookup_(code);
}

// The returned error concerns only the database part. A failed file append is logged inside
// append_line and does not stop the insert.
base::Result<DebugTraceRow> TelemetryService::record_perf_trace(const model::TaskRecord& record) const {
  append_perf_trace_jsonl(folder_, sanitize_perf_trace(record.perf_trace));
  return insert_perf_trace_row(record);
}

base::Result<DebugTraceRow> TelemetryService::insert_perf_trace_row(const model::TaskRecord& record) const {
  const SharedDatabase db = database();
  if (!db) return base::Err(std::string(kNoDatabaseText));
  // Narrowed here as well, because this method can be called directly with a raw record.
  const model::PerfTrace trace = sanitize_perf_trace(record.perf_trace);

  std::int64_t id = 0;
  {
    auto guard = db->lock();
    if (!guard) return std::move(guard).take_error();
    auto inserted = insert_perf_trace(**guard, record, trace);
    if (!inserted) return base::Errf(kInsertTraceFailedText, inserted.error());
    // Kept past the block so the read-back asks for exactly this row, even if another writer
    // inserts one before the lock is taken again.
    id = *inserted;
  }
  // The lock is taken again for the read-back so another writer may run in between.
  auto guard = db->lock();
  if (!guard) return std::move(guard).take_error();
  auto row = select_one(**guard, kReadOneSql, read_debug_trace_row, id);
  // If the row was deleted between the two locks, this wraps kNoRowsText and the caller gets an
  // error although the insert succeeded.
  if (!row) return base::Errf(kReadBackFailedText, id, row.error());
  return row;
}

base::Result<std::vector<DebugTraceRow>> TelemetryService::list_debug_traces(std::uint32_t limit) const {
  const SharedDatabase db = database();
  if (!db) return base::Err(std::string(kNoDatabaseText));
  auto guard = db->lock();
  if (!guard) return std::move(guard).take_error();
  Connection& conn = **guard;
  // Declared after the guard, so it is destroyed first and the statement is finalised while the
  // connection is still locked.
  auto statement = conn.prepare(kTraceListSql);
  if (!statement) return base::Errf(kTracePrepareListFailedText, statement.error());
  // Widening keeps even the largest limit positive; SQLite reads a negative LIMIT as no limit. A
  // limit of 0 gives an empty list.
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(limit)); !bound) {
    return base::Errf(kTraceListFailedText, bound.error());
  }
  // A step that fails midway is only logged, so a successful result may hold fewer rows than the
  // table offers.
  return read_rows(*statement, read_debug_trace_row,
                   [](const std::string& error) { base::log_linef(fmt::runtime(kTraceRowFailedLine), error); });
}

// Writes the file line only; record_error_log also stores the row.
void TelemetryService::append_jsonl(const model::ErrorLogRecord& record) const {
  write_error_line(folder_, record, redact_error_message(record.message), find_code(record.error_code));
}

void TelemetryService::record_error_log(const model::ErrorLogRecord& record) const {
  // Redacted and looked up once, so the file line and the database row agree on the text and the
  // code's facts.
  const std::string message = redact_error_message(record.message);
  const std::optional<ErrorCodeFacts> facts = find_code(record.error_code);
  write_error_line(folder_, record, message, facts);
  const SharedDatabase db = database();
  // Running without a database is a normal mode, so nothing is logged.
  if (!db) return;

  std::optional<std::string> severity(kUnknownCodeSeverity);
  // Stays absent for an unknown code and is then bound as NULL.
  std::optional<std::string> details;
  if (facts) {
    severity = facts->severity;
    details = details_json(*facts);
  }
  // The lambda turns the lock, insert and success paths into one result, and releases the database
  // guard before anything is logged.
  base::Result<std::int64_t> inserted = [&]() -> base::Result<std::int64_t> {
    auto guard = db->lock();
    if (!guard) return std::move(guard).take_error();
    auto ran = run_statement(**guard, kInsertErrorLogSql, record.trace_id, record.task_id, record.error_code,
                             record.stage, severity, message, details);
    if (!ran) return base::Errf(kInsertErrorLogFailedText, ran.error());
    return (*guard)->last_insert_rowid();
  }();
  if (inserted) {
    base::log_linef(fmt::runtime(kErrorLogStoredLine), *inserted, record.error_code);
  } else {
    base::log_linef(fmt::runtime(kErrorLogDbFailedLine), inserted.error());
  }
}

SharedTelemetryService new_telemetry_service(SharedDatabase db, const LocalAppDataSource& local_app_data) {
  fs::path folder = telemetry_dir(local_app_data);
  std::error_code ignored;
  // A failure is ignored so that construction still succeeds; later appends then fail to open
  // their file and log the reason.
  fs::create_directories(folder, ignored);
  return std::make_shared<TelemetryService>(std::move(folder), std::move(db));
}

SharedTelemetryService new_jsonl_only_telemetry_service(const LocalAppDataSource& local_app_data) {
  // Starts with no database, so attach_database can still supply one later.
  return new_telemetry_service(nullptr, local_app_data);
}

// Writes the trace as given; callers pass it through sanitize_perf_trace first, as
// record_perf_trace does.
void append_perf_trace_jsonl(const fs::path& folder, const model::PerfTrace& trace) {
  append_record(folder / kPerfTracesFileName, trace, FailureReport::Print);
}

model::PerfTrace sanitize_perf_trace(const model::PerfTrace& trace) {
  model::PerfTrace copy = trace;
  // The result is the only field replaced; ids, timestamps and the error code are copied
  // unchanged.
  if (!is_kept_result(copy.result)) copy.result = std::string(kRedactedResult);
  return copy;
}

std::string redact_error_message(std::string_view message) {
  // Counts Unicode characters rather than bytes, so a three-byte ideograph counts once.
  std::size_t chars = 0;
  std::size_t run = 0;
  std::size_t longest_run = 0;
  // No increment here, because next_scalar moves pos past the character it decodes.
  for (std::size_t pos = 0; pos < message.size();) {
    const char32_t c = base::utf8::next_scalar(message, pos);
    ++chars;
    // For "错误 码" the run goes 1, 2, 0, 1, so the longest is 2 and the character count is 4.
    run = (c >= kIdeographFirst && c <= kIdeographLast) ? run + 1 : 0;
    if (run > longest_run) longest_run = run;
  }
  // Either limit is enough to redact, and a message exactly at a limit is kept. Redaction leaves
  // only the length: 300 characters become "redacted_message len=300".
  if (chars > kMaxMessageChars || longest_run > kMaxIdeographRun) {
    return fmt::format(fmt::runtime(kRedactedMessage), chars);
  }
  return std::string(message);
}

// From 10:00:00.000 to 10:00:01.250 gives 1250. A missing or unparsable side gives no duration,
// which stays distinct from a real 0.
std::optional<std::uint64_t> stage_duration_ms(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end) {
  if (!start || !end) return std::nullopt;
  auto from = base::parse_rfc3339(*start);
  auto to = base::parse_rfc3339(*end);
  if (!from || !to) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
  // An end before its start, as after a clock change, counts as 0; casting the negative value
  // directly would wrap to a huge number.
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// Copies everything out of the current row, so the result stays valid after the statement steps on
// or is finalised.
DebugTraceRow read_debug_trace_row(const Statement& row) {
  const auto stage = [&](int column) { return text_or_absent(row, column); };
  // The total runs to the last stage that ended; an unreadable chosen end gives no total rather
  // than silently measuring to an earlier stage.
  std::optional<std::string> total_end;
  // Latest stage first: a trace that stopped after recognition has no inject or organize end, so
  // its total runs from record_start_at to asr_end_at.
  for (int column :
       {TraceColumn::kInjectEndAt, TraceColumn::kOrganizeEndAt, TraceColumn::kAsrEndAt, TraceColumn::kRecordEndAt}) {
    total_end = stage(column);
    if (total_end) break;
  }
  DebugTraceRow out;
  // Falls back to 0 only when the column does not hold an integer.
  out.id = row.column_int64(TraceColumn::kId).value_or(0);
  out.trace_id = text_or_empty(row, TraceColumn::kTraceId);
  out.task_id = text_or_empty(row, TraceColumn::kTaskId);
  out.press_type = text_or_empty(row, TraceColumn::kPressType);
  out.result = text_or_empty(row, TraceColumn::kResult);
  out.error_code = text_or_absent(row, TraceColumn::kErrorCode);
  out.asr_duration_ms = stage_duration_ms(stage(TraceColumn::kAsrStartAt), stage(TraceColumn::kAsrEndAt));
  out.organize_duration_ms =
      stage_duration_ms(stage(TraceColumn::kOrganizeStartAt), stage(TraceColumn::kOrganizeEndAt));
  out.inject_duration_ms = stage_duration_ms(stage(TraceColumn::kInjectStartAt), stage(TraceColumn::kInjectEndAt));
  out.total_duration_ms = stage_duration_ms(stage(TraceColumn::kRecordStartAt), total_end);
  out.asr_provider = text_or_absent(row, TraceColumn::kAsrProvider);
  out.llm_provider = text_or_absent(row, TraceColumn::kLlmProvider);
  out.route_domain = text_or_absent(row, TraceColumn::kRouteDomain);
  out.route_scene = text_or_absent(row, TraceColumn::kRouteScene);
  out.prompt_version = text_or_absent(row, TraceColumn::kPromptVersion);
  out.created_at = text_or_empty(row, TraceColumn::kCreatedAt);
  return out;
}

void record_audio_pipeline_trace(const LocalAppDataSource& local_app_data, const model::AudioPipelineTrace& trace) {
  // Works without a TelemetryService, so it resolves and creates the folder itself on each call.
  const fs::path folder = telemetry_dir(local_app_data);
  std::error_code error;
  fs::create_directories(folder, error);
  // Gives up without a log line, in keeping with the Silent append below; the trace is lost and
  // the caller is not told.
  if (error) return;
  append_record(folder / kAudioPipelineFileName, trace, FailureReport::Silent);
}

}  // namespace voxella::storage
