// Storing a finished task: insert a history row and its timing trace, then read both back by id.
// Ours goes through DatabaseManager's lock and prepares every statement at its call; the peer
// drives the raw sqlite3 API with statements prepared once and reused. Both use the shipped
// schema in WAL mode on a temp file, with SQLite's default synchronous setting (as the program
// runs) and with synchronous=NORMAL, where the statement overhead is not hidden by fsync.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "bench_database.h"
#include "ratio_reporter.h"

namespace {

using voxella::bench::BenchDatabase;
using voxella::bench::BenchFolder;
using voxella::storage::Connection;
using voxella::storage::DatabaseManager;
using voxella::storage::StepResult;

// Parameter ?N takes entry N-1 of kHistoryValues, so the column list and that array must keep the
// same order. The exceptions are ?14 and ?15, duration_ms and output_chars, which bind_history
// fills from the integer constants.
constexpr const char* kInsertHistory =
    "INSERT INTO history_records (\n"
    "trace_id, task_id, press_type, raw_asr, final_text,\n"
    "domain, scene, style, prompt_version,\n"
    "app_name, app_executable, window_title,\n"
    "focus_snapshot_json, duration_ms, output_chars,\n"
    "status, error_code\n"
    ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";
constexpr const char* kSelectHistory =
    "SELECT id, trace_id, task_id, press_type, raw_asr, final_text,\n"
    "domain, scene, style, prompt_version,\n"
    "app_name, app_executable, window_title,\n"
    "duration_ms, output_chars, status, error_code, created_at\n"
    "FROM history_records WHERE id = ?1";
// Parameter ?N takes entry N-1 of kTraceValues; a column added here needs its value at the same
// position there.
constexpr const char* kInsertTrace =
    "INSERT INTO perf_traces ( trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at,"
    " asr_end_at, organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code,"
    " asr_provider, llm_provider, route_domain, route_scene, prompt_version )"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)";
constexpr const char* kSelectTrace =
    "SELECT id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,"
    " organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, asr_provider,"
    " llm_provider, route_domain, route_scene, prompt_version, created_at FROM perf_traces WHERE id = ?1";

// These must equal the number of columns in the two SELECT lists, since the read loops run from 0
// up to them. The history select returns id and created_at but not focus_snapshot_json, so it has
// 18 columns against 17 inserted.
constexpr int kHistoryColumns = 18;
constexpr int kTraceColumns = 20;

// One task's values, bound as texts except the two counts.
const std::array<const char*, 17> kHistoryValues = {
    "trace-5b0e1c9a-8f4e-4c57-9d5e-0a6c2f1b7e33", "task-1f2e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b", "short",
    "今天下午三点开会记得带上周的报告", "今天下午三点开会，记得带上周的报告。", "general", "chat_reply", "standard",
    "v3", "WeChat.exe", "C:\\Program Files\\Tencent\\WeChat\\WeChat.exe", "文件传输助手",
    R"({"app_name":"WeChat.exe","app_executable":"C:\\Program Files\\Tencent\\WeChat\\WeChat.exe","window_title":"文件传输助手"})",
    nullptr, nullptr, "success", nullptr};
const std::array<const char*, 18> kTraceValues = {
    "trace-5b0e1c9a-8f4e-4c57-9d5e-0a6c2f1b7e33", "task-1f2e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b", "short",
    "2026-12-15T10:00:00.000+08:00", "2026-12-15T10:00:03.120+08:00", "2026-12-15T10:00:00.050+08:00",
    "2026-12-15T10:00:03.400+08:00", "2026-12-15T10:00:03.410+08:00", "2026-12-15T10:00:04.020+08:00",
    "2026-12-15T10:00:04.030+08:00", "2026-12-15T10:00:04.090+08:00", "success", nullptr, "volc", "organizer",
    "general", "chat_reply", "v3"};
// Matches the trace below the history row: recording starts at 10:00:00.000 and injection ends at
// 10:00:04.090, which is 4090 ms.
constexpr std::int64_t kDurationMs = 4090;
// The final text counted in characters with its punctuation, not in UTF-8 bytes.
constexpr std::int64_t kOutputChars = 18;

// Mode is the benchmark's sync_normal argument. In WAL mode FULL syncs the log at each commit,
// while NORMAL leaves syncing to the checkpoints.
const char* synchronous_pragma(std::int64_t mode) {
  return mode == 0 ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
}

// ---- ours ----

bool bind_history(voxella::storage::Statement& insert) {
  for (int i = 0; i < static_cast<int>(kHistoryValues.size()); ++i) {
    // SQLite numbers parameters from 1, the array from 0.
    const int index = i + 1;
    // The array holds null at these two places, so they must be caught before the null test below,
    // or both counts would be stored as NULL.
    if (index == 14) {
      if (!insert.bind(index, kDurationMs)) return false;
    } else if (index == 15) {
      if (!insert.bind(index, kOutputChars)) return false;
    } else if (kHistoryValues[i] == nullptr) {
      if (!insert.bind_null(index)) return false;
    } else if (!insert.bind(index, std::string_view(kHistoryValues[i]))) {
      return false;
    }
  }
  return true;
}

bool bind_trace(voxella::storage::Statement& insert) {
  for (int i = 0; i < static_cast<int>(kTraceValues.size()); ++i) {
    // Taking ok() in both arms gives the conditional a plain bool whatever the two bind calls
    // return. The one null here is error_code, parameter 13.
    const bool ok = kTraceValues[i] == nullptr ? insert.bind_null(i + 1).ok()
                                               : insert.bind(i + 1, std::string_view(kTraceValues[i])).ok();
    if (!ok) return false;
  }
  return true;
}

// Reads every column the way the stores do, so the peer and ours do the same work.
template <class Read>
bool read_back(Connection& conn, const char* sql, std::int64_t id, int columns, Read&& read) {
  // Prepared anew on each call, which is part of the cost being compared with the peer's reused
  // statements.
  auto select = conn.prepare(sql);
  if (!select || !select->bind(1, id)) return false;
  // The lookup is by id, so one step is enough; a missing row counts as a failure, not as an empty
  // result.
  auto row = select->step();
  if (!row || *row != StepResult::Row) return false;
  // Result columns count from 0, unlike the bound parameters.
  for (int c = 0; c < columns; ++c) read(*select, c);
  return true;
}

bool store_task_ours(DatabaseManager& db) {
  // The guard is held to the end of the function, so both inserts and both reads run under one
  // lock and last_insert_rowid still refers to the row just written.
  auto guard = db.lock();
  if (!guard) return false;
  Connection& conn = **guard;
  auto read = [](voxella::storage::Statement& row, int c) {
    // A column that yields no integer is read as text.
    if (auto number = row.column_int64(c)) benchmark::DoNotOptimize(*number);
    else benchmark::DoNotOptimize(row.column_text(c));
  };
  {
    // The enclosing block ends the insert statement's life before the row is read back.
    auto insert = conn.prepare(kInsertHistory);
    if (!insert || !bind_history(*insert) || !insert->run()) return false;
  }
  // The history id has to be used before the trace insert, which replaces the connection's last
  // rowid.
  if (!read_back(conn, kSelectHistory, conn.last_insert_rowid(), kHistoryColumns, read)) return false;
  {
    auto insert = conn.prepare(kInsertTrace);
    if (!insert || !bind_trace(*insert) || !insert->run()) return false;
  }
  return read_back(conn, kSelectTrace, conn.last_insert_rowid(), kTraceColumns, read);
}

void BM_StoreTask_Ours(benchmark::State& state) {
  const BenchDatabase bench("db", "ours");
  if (!bench.db()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  DatabaseManager& db = *bench.db();
  {
    auto guard = db.lock();
    if (!guard || !(*guard)->exec(synchronous_pragma(state.range(0)))) {
      state.SkipWithError("schema");
      return;
    }
  }
  for (auto _ : state) {
    if (!store_task_ours(db)) {
      state.SkipWithError("store failed");
      break;
    }
  }
}

// ---- peer: raw sqlite3, statements prepared once ----

struct RawDatabase {
  sqlite3* db = nullptr;
  // Entries start as null, and both sqlite3_finalize and sqlite3_close_v2 accept null, so a setup
  // that stopped halfway is still cleaned up properly.
  std::array<sqlite3_stmt*, 4> statements{};  // insert history, select history, insert trace, select trace
  ~RawDatabase() {
    // Statements go before the connection: sqlite3_close_v2 would otherwise keep the connection
    // alive until the last one is finalized.
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// Does the same four steps as store_task_ours on the prepared statements. A failure returns
// without a reset, and the caller then leaves its loop, so the statement is not used again.
bool store_task_raw(RawDatabase& raw) {
  auto read_row = [](sqlite3_stmt* select, int columns) {
    for (int c = 0; c < columns; ++c) {
      // NULL columns match neither branch and are skipped.
      if (sqlite3_column_type(select, c) == SQLITE_INTEGER) {
        benchmark::DoNotOptimize(sqlite3_column_int64(select, c));
      } else if (sqlite3_column_type(select, c) == SQLITE_TEXT) {
        // The pointer is valid only until the statement is stepped, reset or finalized, so the
        // text is copied. Asking for the text before the byte count makes the count refer to the
        // UTF-8 form.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
        std::string copy(text, static_cast<std::size_t>(sqlite3_column_bytes(select, c)));
        benchmark::DoNotOptimize(copy);
      }
    }
  };
  sqlite3_stmt* insert = raw.statements[0];
  for (int i = 0; i < static_cast<int>(kHistoryValues.size()); ++i) {
    const int index = i + 1;
    // Every parameter is bound again on each call, because a reset keeps the old bindings.
    if (index == 14) sqlite3_bind_int64(insert, index, kDurationMs);
    else if (index == 15) sqlite3_bind_int64(insert, index, kOutputChars);
    else if (kHistoryValues[i] == nullptr) sqlite3_bind_null(insert, index);
    else sqlite3_bind_text(insert, index, kHistoryValues[i], -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(insert) != SQLITE_DONE) return false;
  // A statement that has been stepped must be reset before it can be bound again; without this the
  // next call's binds would fail with SQLITE_MISUSE.
  sqlite3_reset(insert);
  sqlite3_stmt* select = raw.statements[1];
  sqlite3_bind_int64(select, 1, sqlite3_last_insert_rowid(raw.db));
  if (sqlite3_step(select) != SQLITE_ROW) return false;
  read_row(select, kHistoryColumns);
  // Only one row was stepped, so the select is still active; the reset ends its read before the
  // trace is written.
  sqlite3_reset(select);

  insert = raw.statements[2];
  for (int i = 0; i < static_cast<int>(kTraceValues.size()); ++i) {
    if (kTraceValues[i] == nullptr) sqlite3_bind_null(insert, i + 1);
    else sqlite3_bind_text(insert, i + 1, kTraceValues[i], -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(insert) != SQLITE_DONE) return false;
  sqlite3_reset(insert);
  select = raw.statements[3];
  sqlite3_bind_int64(select, 1, sqlite3_last_insert_rowid(raw.db));
  if (sqlite3_step(select) != SQLITE_ROW) return false;
  read_row(select, kTraceColumns);
  sqlite3_reset(select);
  return true;
}

void BM_StoreTask_RawSqlite(benchmark::State& state) {
  const auto schema = voxella::bench::shipped_schema();
  if (!schema) {
    state.SkipWithError(schema.error().c_str());
    return;
  }
  const BenchFolder folder("db", "raw");
  RawDatabase raw;  // closes before the folder goes
  const std::string path = (folder.path() / "app.db").string();
  // The chain stops at the first failure, and the error text is then taken from the connection.
  // WAL mode is set before the schema is created.
  bool ok = sqlite3_open_v2(path.c_str(), &raw.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
            sqlite3_exec(raw.db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(raw.db, schema->c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(raw.db, synchronous_pragma(state.range(0)), nullptr, nullptr, nullptr) == SQLITE_OK;
  // store_task_raw picks statements by position, so this order must stay insert history, select
  // history, insert trace, select trace.
  const std::array<const char*, 4> sql = {kInsertHistory, kSelectHistory, kInsertTrace, kSelectTrace};
  for (std::size_t i = 0; ok && i < sql.size(); ++i) {
    ok = sqlite3_prepare_v2(raw.db, sql[i], -1, &raw.statements[i], nullptr) == SQLITE_OK;
  }
  if (!ok) {
    // The handle usually exists even when opening fails and carries the message; it stays null
    // only if SQLite could not allocate it.
    state.SkipWithError(raw.db != nullptr ? sqlite3_errmsg(raw.db) : "open");
    return;
  }
  for (auto _ : state) {
    if (!store_task_raw(raw)) {
      state.SkipWithError(sqlite3_errmsg(raw.db));
      break;
    }
  }
}

// Wall time is needed because waiting for fsync uses no CPU time. The argument name and
// UseRealTime shape the reported name, such as "BM_StoreTask_Ours/sync_normal:0/real_time", which
// main must repeat exactly.
BENCHMARK(BM_StoreTask_Ours)->ArgName("sync_normal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreTask_RawSqlite)->ArgName("sync_normal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(
      argc, argv,
      {{"ours/raw sqlite3 sync_normal:0", "BM_StoreTask_Ours/sync_normal:0/real_time",
        "BM_StoreTask_RawSqlite/sync_normal:0/real_time"},
       {"ours/raw sqlite3 sync_normal:1", "BM_StoreTask_Ours/sync_normal:1/real_time",
        "BM_StoreTask_RawSqlite/sync_normal:1/real_time"}});
}
