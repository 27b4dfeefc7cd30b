#pragma once
// TelemetryService: the local diagnostics of the program. Every timing trace, error log and
// capture report is appended as one compact JSON line to its file in the telemetry folder; timing
// traces and error logs also become rows of perf_traces and error_logs when the service has a
// database. Before anything is stored, a trace's outcome text is narrowed to a fixed vocabulary
// and long or ideograph-heavy error messages are reduced to their length, so no dictated text
// reaches the diagnostics. Nothing here is sent anywhere.
//
// The service is set up once at start-up (folder, optional database, error-code lookup) and is
// then immutable: it is shared by reference counting and used from many blocking jobs at once.
// Telemetry never fails a task: file and error-log failures are printed and swallowed; only
// record_perf_trace and list_debug_traces hand back an error text.
//
// Lines never interleave: each line is written in one append under a process-wide lock, and no
// file handle stays open between lines, so the files can be copied or removed at any time. Lines
// are never glued either: a tail left without its line feed (a crash or a full disk mid-write) is
// cut back to the last whole line before the next append, and an append whose write fails is cut
// back to the size before it, so every line of a file stays one whole record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "adapters/storage/sqlite.h"
#include "base/result.h"
#include "model/finished_task.h"
#include "model/trace_records.h"

namespace voxella::storage {

inline constexpr std::string_view kTelemetryFolderName = "telemetry";
inline constexpr std::string_view kPerfTracesFileName = "perf_traces.jsonl";
inline constexpr std::string_view kErrorLogsFileName = "error_logs.jsonl";
inline constexpr std::string_view kAudioPipelineFileName = "audio_pipeline.jsonl";

inline constexpr std::string_view kNoDatabaseText = "TelemetryService 未配置 DB";
inline constexpr std::string_view kRedactedResult = "redacted_result";

// Messages longer than this many characters are stored as their length only.
inline constexpr std::size_t kMaxMessageChars = 240;
// Messages holding a longer run of CJK ideographs than this are stored as their length only.
inline constexpr std::size_t kMaxIdeographRun = 23;

// What the error-code table says of one code; the application fills it from its own table.
struct ErrorCodeFacts {
  std::string category;
  std::string severity;
  std::string user_message;
  std::string default_action;
};

// Exact, case-sensitive lookup of an error code; nothing when the table lacks it.
using ErrorCodeLookup = std::function<std::optional<ErrorCodeFacts>(std::string_view code)>;

// <local app data, or "." when it cannot be obtained>/<storage name>/telemetry. Creates nothing.
std::filesystem::path telemetry_dir(const LocalAppDataSource& local_app_data);

class TelemetryService {
 public:
  // `db` empty: file-only mode. The folder is used as given; see new_telemetry_service.
  TelemetryService(std::filesystem::path folder, SharedDatabase db);

  const std::filesystem::path& folder() const { return folder_; }
  bool has_database() const { return database() != nullptr; }

  // Gives a service started without a database its database, when app.db opens after a degraded
  // start: later traces and error logs get their rows too. Does nothing when it has one.
  void attach_database(SharedDatabase db);

  // Installs the error-code lookup and prints how many codes it holds. Start-up only, before the
  // service is shared: the service takes no lock of its own afterwards.
  void install_error_codes(ErrorCodeLookup lookup, std::size_t code_count);

  // Appends the task's narrowed timing trace to perf_traces.jsonl and, with a database, inserts
  // it and returns the stored row; without one the line is still written and the result is
  // kNoDatabaseText.
  base::Result<model::DebugTraceRow> record_perf_trace(const model::TaskRecord& record) const;

  // The database half of record_perf_trace: inserts the narrowed trace and returns the stored
  // row, writing no file line (a save tried again later has its line already).
  base::Result<model::DebugTraceRow> insert_perf_trace_row(const model::TaskRecord& record) const;

  // Up to `limit` stored traces, newest first. A step that fails ends the listing with a printed
  // line and returns the rows read before it.
  base::Result<std::vector<model::DebugTraceRow>> list_debug_traces(std::uint32_t limit) const;

  // Appends the log's line and, with a database, inserts its row; failures are printed.
  void record_error_log(const model::ErrorLogRecord& record) const;

  // Appends the log's line only (message redacted, form chosen by the error-code table).
  void append_jsonl(const model::ErrorLogRecord& record) const;

 private:
  std::optional<ErrorCodeFacts> find_code(std::string_view code) const;
  SharedDatabase database() const;

  std::filesystem::path folder_;
  mutable std::mutex db_mutex_;  // db_ only: it may arrive after the service is shared
  SharedDatabase db_;
  ErrorCodeLookup lookup_;
};

using SharedTelemetryService = std::shared_ptr<TelemetryService>;

// The service of the normal path: folder from telemetry_dir, created with its parents (a failure
// is ignored here and shows up as failed appends later).
SharedTelemetryService new_telemetry_service(SharedDatabase db, const LocalAppDataSource& local_app_data);

// The same without a database (degraded start and the setup hook's start-up trace).
SharedTelemetryService new_jsonl_only_telemetry_service(const LocalAppDataSource& local_app_data);

// Appends the trace's line to perf_traces.jsonl in `folder`, as given (not narrowed here).
void append_perf_trace_jsonl(const std::filesystem::path& folder, const model::PerfTrace& trace);

// A copy whose result is kept only when it is one of the known outcome texts or a
// "failed:ERR_…" code of upper-case letters, digits and "_"; anything else is kRedactedResult.
model::PerfTrace sanitize_perf_trace(const model::PerfTrace& trace);

// The message unchanged, or "redacted_message len=N" (N in characters) when it is longer than
// kMaxMessageChars or holds a run of more than kMaxIdeographRun ideographs U+4E00..U+9FFF.
std::string redact_error_message(std::string_view message);

// Whole milliseconds from `start` to `end` (negative gives 0); nothing when either is absent or
// is not an RFC 3339 date-time.
std::optional<std::uint64_t> stage_duration_ms(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end);

// Turns the current row of a perf_traces SELECT (id, trace_id, ... created_at, in table order)
// into a DebugTraceRow. Never fails: unreadable values become 0, "" or absent.
model::DebugTraceRow read_debug_trace_row(const Statement& row);

// How an append's bytes reach the open file: returns how many arrived. The program uses fwrite;
// tests put a short or failing write in its place (see set_telemetry_write_for_tests).
using TelemetryWrite = std::size_t (*)(std::FILE* out, std::string_view bytes);

// Installs `write` for every telemetry append and returns the previous one; null restores
// fwrite. Tests only.
TelemetryWrite set_telemetry_write_for_tests(TelemetryWrite write);

// Appends the capture report to audio_pipeline.jsonl, computing and creating the telemetry folder
// itself each time. Prints nothing: a failure drops the report.
void record_audio_pipeline_trace(const LocalAppDataSource& local_app_data, const model::AudioPipelineTrace& trace);

}  // namespace voxella::storage
