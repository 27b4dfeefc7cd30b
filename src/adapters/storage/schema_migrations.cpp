#include "adapters/storage/schema_migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"

namespace voxella::storage {
namespace {

constexpr std::string_view kSchemaFailedText = "执行 schema.sql 失败: {}";
constexpr std::string_view kSchemaDoneLine = "[database] SQLite schema 初始化完成";
constexpr std::string_view kQueryVersionsFailedText = "查询 schema_versions 失败: {}";
constexpr std::string_view kReadVersionFailedText = "读取版本号失败: {}";

constexpr std::string_view kVersionsTableProbe =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_versions'";
constexpr std::string_view kVersionsQuery = "SELECT version FROM schema_versions";
constexpr std::string_view kForeignKeysOff = "PRAGMA foreign_keys = OFF;";
constexpr std::string_view kForeignKeysOn = "PRAGMA foreign_keys = ON;";

// How a step changes an old database.
enum class Procedure : std::uint8_t {
  Transaction,                // file inside one transaction
  ForeignKeysAroundFile,      // foreign keys off, then the transaction (v3)
  FileThenForeignKeysAround,  // file read first, then foreign keys off and the transaction (v5)
  NoTransaction,              // file as a plain batch, then the version row (v6)
};

// Whether a step finds the old layout.
enum class Probe : std::uint8_t {
  PerfTracesHasLlmStartAt,
  LacksHelpMeDo,
  DictionaryLacksEnabled,
  LacksTranslation,
  DictionaryLacksSource,
};

struct Step {
  std::string_view version;
  std::string_view file;
  Probe probe;
  Procedure procedure;
  std::string_view record_only_line;
  std::string_view upgrade_line;
  std::string_view file_error;
  std::string_view pragma_error;  // empty for steps that leave foreign keys alone
  std::string_view begin_error;
  std::string_view batch_error;
  std::string_view version_error;
  std::string_view commit_error;
};

constexpr Step kSteps[] = {
    {"v2", "schema_v2.sql", Probe::PerfTracesHasLlmStartAt, Procedure::Transaction,
     "[database] schema v2 标记完成（全新数据库）", "[database] schema v2 迁移完成（旧库升级）",
     "v2 迁移文件缺失: {}", "", "开启事务失败: {}", "v2 迁移执行失败: {}", "写入版本号失败: {}",
     "提交事务失败: {}"},
    {"v3", "schema_v3.sql", Probe::LacksHelpMeDo, Procedure::ForeignKeysAroundFile,
     "[database] schema v3 标记完成（全新数据库）",
     "[database] schema v3 迁移完成（旧库升级：press_type CHECK 扩展）", "v3 迁移文件缺失: {}",
     "v3 关闭外键约束失败: {}", "v3 开启事务失败: {}", "v3 迁移执行失败: {}", "v3 写入版本号失败: {}",
     "v3 提交事务失败: {}"},
    {"v4", "schema_v4.sql", Probe::DictionaryLacksEnabled, Procedure::Transaction,
     "[database] schema v4 标记完成（全新数据库）",
     "[database] schema v4 迁移完成（旧库升级：dictionary_entries.enabled）", "v4 迁移文件缺失: {}", "",
     "v4 开启事务失败: {}", "v4 迁移执行失败: {}", "v4 写入版本号失败: {}", "v4 提交事务失败: {}"},
    {"v5", "schema_v5.sql", Probe::LacksTranslation, Procedure::FileThenForeignKeysAround,
     "[database] schema v5 标记完成（全新数据库）",
     "[database] schema v5 迁移完成（旧库升级：press_type CHECK 扩展 translation）", "v5 迁移文件缺失: {}",
     "v5 关闭外键约束失败: {}", "v5 开启事务失败: {}", "v5 迁移执行失败: {}", "v5 写入版本号失败: {}",
     "v5 提交事务失败: {}"},
    {"v6", "schema_v6.sql", Probe::DictionaryLacksSource, Procedure::NoTransaction,
     "[database] schema v6 标记完成（全新数据库）",
     "[database] schema v6 迁移完成（旧库升级：dictionary_entries 加 source 列）", "v6 迁移文件缺失: {}", "",
     "", "v6 迁移执行失败: {}", "v6 写入版本号失败: {}", ""},
};

// The recorded versions. A database without the table has none. A row that fails while stepping
// ends the read with what was read so far; a stuck query is never retried in place.
base::Result<std::vector<std::string>> load_schema_versions(Connection& conn) {
  std::vector<std::string> versions;
  {
    auto probe = conn.prepare(kVersionsTableProbe);
    if (!probe) return versions;
    auto found = probe->step();
    if (!found || *found != StepResult::Row) return versions;
  }
  auto query = conn.prepare(kVersionsQuery);
  if (!query) return base::Errf(kQueryVersionsFailedText, query.error());
  auto first = query->step();
  if (!first) return base::Errf(kReadVersionFailedText, first.error());
  for (auto stepped = std::move(first); stepped && *stepped == StepResult::Row; stepped = query->step()) {
    if (auto version = query->column_text(0)) versions.push_back(std::move(*version));
  }
  return versions;
}

// Table names are the program's own fixed texts, never outside input.
bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto info = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return false;
  for (auto stepped = info->step(); stepped && *stepped == StepResult::Row; stepped = info->step()) {
    if (info->column_text(1) == column) return true;
  }
  return false;
}

// True only when the table's CREATE text exists, reads as text and lacks the word; anything
// else counts as not lacking, so the step is only recorded.
bool table_sql_lacks(Connection& conn, std::string_view table, std::string_view word) {
  auto query = conn.prepare(fmt::format("SELECT sql FROM sqlite_master WHERE type='table' AND name='{}'", table));
  if (!query) return false;
  auto stepped = query->step();
  if (!stepped || *stepped != StepResult::Row) return false;
  std::optional<std::string> sql = query->column_text(0);
  return sql && sql->find(word) == std::string::npos;
}

bool needs_upgrade(Connection& conn, Probe probe) {
  switch (probe) {
    case Probe::PerfTracesHasLlmStartAt: return table_has_column(conn, "perf_traces", "llm_start_at");
    case Probe::LacksHelpMeDo:
      return table_sql_lacks(conn, "history_records", "help_me_do") ||
             table_sql_lacks(conn, "perf_traces", "help_me_do");
    case Probe::DictionaryLacksEnabled: return !table_has_column(conn, "dictionary_entries", "enabled");
    case Probe::LacksTranslation:
      return table_sql_lacks(conn, "history_records", "translation") ||
             table_sql_lacks(conn, "perf_traces", "translation");
    case Probe::DictionaryLacksSource: return !table_has_column(conn, "dictionary_entries", "source");
  }
  return false;
}

base::Result<void> record_version(Connection& conn, const Step& step) {
  auto insert = conn.prepare(fmt::format("INSERT INTO schema_versions(version) VALUES ('{}')", step.version));
  if (!insert) return base::Errf(step.version_error, insert.error());
  if (auto ran = insert->run(); !ran) return base::Errf(step.version_error, ran.error());
  return base::Ok();
}

base::Result<std::string> read_step_file(const ConfigFileReader& read_file, const Step& step) {
  auto text = read_file(step.file);
  if (!text) return base::Errf(step.file_error, text.error());
  return text;
}

// Begin, the file's batch, the version row, commit; a failure after the begin rolls back.
base::Result<void> run_in_transaction(Connection& conn, const Step& step, std::string_view sql) {
  auto tx = Transaction::begin(conn);
  if (!tx) return base::Errf(step.begin_error, tx.error());
  if (auto ran = conn.exec(sql); !ran) return base::Errf(step.batch_error, ran.error());
  if (auto recorded = record_version(conn, step); !recorded) return recorded;
  if (auto committed = tx->commit(); !committed) return base::Errf(step.commit_error, committed.error());
  return base::Ok();
}

base::Result<void> read_and_run_in_transaction(Connection& conn, const Step& step, const ConfigFileReader& read_file) {
  auto sql = read_step_file(read_file, step);
  if (!sql) return std::move(sql).take_error();
  return run_in_transaction(conn, step, *sql);
}

base::Result<void> upgrade(Connection& conn, const Step& step, const ConfigFileReader& read_file) {
  switch (step.procedure) {
    case Procedure::Transaction: return read_and_run_in_transaction(conn, step, read_file);
    case Procedure::ForeignKeysAroundFile: {
      if (auto off = conn.exec(kForeignKeysOff); !off) return base::Errf(step.pragma_error, off.error());
      auto migrated = read_and_run_in_transaction(conn, step, read_file);
      (void)conn.exec(kForeignKeysOn);  // best effort: the migration's own outcome is what counts
      return migrated;
    }
    case Procedure::FileThenForeignKeysAround: {
      auto sql = read_step_file(read_file, step);
      if (!sql) return std::move(sql).take_error();
      if (auto off = conn.exec(kForeignKeysOff); !off) return base::Errf(step.pragma_error, off.error());
      auto migrated = run_in_transaction(conn, step, *sql);
      (void)conn.exec(kForeignKeysOn);  // best effort: the migration's own outcome is what counts
      return migrated;
    }
    case Procedure::NoTransaction: {
      auto sql = read_step_file(read_file, step);
      if (!sql) return std::move(sql).take_error();
      // Adding a column is not undone by a failure after it; the next start's probe then sees
      // the column and only records the version.
      if (auto ran = conn.exec(*sql); !ran) return base::Errf(step.batch_error, ran.error());
      return record_version(conn, step);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<void> init_schema(DatabaseManager& db, std::string_view schema_sql) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).take_error();
  if (auto ran = (*conn)->exec(schema_sql); !ran) return base::Errf(kSchemaFailedText, ran.error());
  base::log_line(kSchemaDoneLine);
  return base::Ok();
}

base::Result<void> run_migrations(DatabaseManager& db, const ConfigFileReader& read_file) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  Connection& conn = **guard;
  for (const Step& step : kSteps) {
    auto versions = load_schema_versions(conn);
    if (!versions) return std::move(versions).take_error();
    if (std::find(versions->begin(), versions->end(), step.version) != versions->end()) continue;

    if (!needs_upgrade(conn, step.probe)) {
      if (auto recorded = record_version(conn, step); !recorded) return recorded;
      base::log_line(step.record_only_line);
      continue;
    }
    if (auto upgraded = upgrade(conn, step, read_file); !upgraded) return upgraded;
    base::log_line(step.upgrade_line);
  }
  return base::Ok();
}

}  // namespace voxella::storage
