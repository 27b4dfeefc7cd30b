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
  NoTransaction,              // file, then the version row; the file's changes stay if it fails (v6)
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

// A version row that is already there is a step another process finished: done, not an error.
base::Result<void> record_version(Connection& conn, const Step& step) {
  auto insert = conn.prepare(fmt::format("INSERT INTO schema_versions(version) VALUES ('{}')", step.version));
  if (!insert) return base::Errf(step.version_error, insert.error());
  if (auto ran = insert->run(); !ran && !conn.last_failure_unique()) return base::Errf(step.version_error, ran.error());
  return base::Ok();
}

base::Result<std::string> read_step_file(const ConfigFileReader& read_file, const Step& step) {
  auto text = read_file(step.file);
  if (!text) return base::Errf(step.file_error, text.error());
  return text;
}

// What a step did.
enum class StepOutcome : std::uint8_t { Skipped, Recorded, Upgraded };

// The texts of the write transaction that only reads and records; v6 names none of its own.
std::string_view lock_begin_error(const Step& step) {
  return step.begin_error.empty() ? step.version_error : step.begin_error;
}
std::string_view lock_commit_error(const Step& step) {
  return step.commit_error.empty() ? step.version_error : step.commit_error;
}

// Inside the caller's write transaction: the versions read again and the probe. Skipped or
// Recorded when the step is done; nothing when it must upgrade. Holding the write lock from the
// read to the record is what lets a second process starting at the same moment wait and then
// find the step done instead of recording it twice.
base::Result<std::optional<StepOutcome>> settle_without_upgrade(Connection& conn, const Step& step) {
  auto versions = load_schema_versions(conn);
  if (!versions) return std::move(versions).take_error();
  if (std::find(versions->begin(), versions->end(), step.version) != versions->end())
    return std::optional<StepOutcome>(StepOutcome::Skipped);
  if (needs_upgrade(conn, step.probe)) return std::optional<StepOutcome>();
  if (auto recorded = record_version(conn, step); !recorded) return std::move(recorded).take_error();
  return std::optional<StepOutcome>(StepOutcome::Recorded);
}

// Write lock, the versions and probe again (another process may have finished the step while
// this one switched foreign keys), the file's batch, the version row, commit; a failure after
// the begin rolls back.
base::Result<StepOutcome> run_in_transaction(Connection& conn, const Step& step, std::string_view sql) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return base::Errf(step.begin_error, tx.error());
  auto settled = settle_without_upgrade(conn, step);
  if (!settled) return std::move(settled).take_error();
  if (!*settled) {
    if (auto ran = conn.exec(sql); !ran) return base::Errf(step.batch_error, ran.error());
    if (auto recorded = record_version(conn, step); !recorded) return std::move(recorded).take_error();
  }
  if (auto committed = tx->commit(); !committed) return base::Errf(step.commit_error, committed.error());
  return settled->value_or(StepOutcome::Upgraded);
}

// The steps that switch foreign keys: the pragma does nothing inside a transaction, so it runs
// between the lock that found the old layout and the one that upgrades it.
base::Result<StepOutcome> upgrade_with_foreign_keys_off(Connection& conn, const Step& step,
                                                        const ConfigFileReader& read_file) {
  std::string sql;
  if (step.procedure == Procedure::FileThenForeignKeysAround) {
    auto text = read_step_file(read_file, step);
    if (!text) return std::move(text).take_error();
    sql = std::move(*text);
  }
  if (auto off = conn.exec(kForeignKeysOff); !off) return base::Errf(step.pragma_error, off.error());
  base::Result<StepOutcome> migrated = [&]() -> base::Result<StepOutcome> {
    if (step.procedure == Procedure::ForeignKeysAroundFile) {
      auto text = read_step_file(read_file, step);
      if (!text) return std::move(text).take_error();
      sql = std::move(*text);
    }
    return run_in_transaction(conn, step, sql);
  }();
  (void)conn.exec(kForeignKeysOn);  // best effort: the migration's own outcome is what counts
  return migrated;
}

base::Result<StepOutcome> run_step(Connection& conn, const Step& step, const ConfigFileReader& read_file) {
  {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return base::Errf(lock_begin_error(step), tx.error());
    auto settled = settle_without_upgrade(conn, step);
    if (!settled) return std::move(settled).take_error();
    if (*settled) {
      if (auto committed = tx->commit(); !committed) return base::Errf(lock_commit_error(step), committed.error());
      return **settled;
    }
    switch (step.procedure) {
      case Procedure::Transaction: {
        auto sql = read_step_file(read_file, step);
        if (!sql) return std::move(sql).take_error();
        if (auto ran = conn.exec(*sql); !ran) return base::Errf(step.batch_error, ran.error());
        if (auto recorded = record_version(conn, step); !recorded) return std::move(recorded).take_error();
        if (auto committed = tx->commit(); !committed) return base::Errf(step.commit_error, committed.error());
        return StepOutcome::Upgraded;
      }
      case Procedure::NoTransaction: {
        // The transaction is only the lock here: what the file changed stays even when it fails
        // later, as if it had run on its own; the next start's probe then only records.
        auto sql = read_step_file(read_file, step);
        if (!sql) return std::move(sql).take_error();
        auto ran = conn.exec(*sql);
        auto recorded = ran ? record_version(conn, step) : base::Result<void>(base::Ok());
        auto committed = tx->commit();
        if (!ran) return base::Errf(step.batch_error, ran.error());
        if (!recorded) return std::move(recorded).take_error();
        if (!committed) return base::Errf(step.version_error, committed.error());
        return StepOutcome::Upgraded;
      }
      case Procedure::ForeignKeysAroundFile:
      case Procedure::FileThenForeignKeysAround:
        break;  // nothing written yet; the lock is dropped
    }
  }
  return upgrade_with_foreign_keys_off(conn, step, read_file);
}

}  // namespace

base::Result<void> init_schema(DatabaseManager& db, std::string_view schema_sql) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).take_error();
  // One write transaction, so a second process starting at the same moment waits for the whole
  // batch instead of interleaving with it.
  auto tx = Transaction::begin_immediate(**conn);
  if (!tx) return base::Errf(kSchemaFailedText, tx.error());
  if (auto ran = (*conn)->exec(schema_sql); !ran) return base::Errf(kSchemaFailedText, ran.error());
  if (auto committed = tx->commit(); !committed) return base::Errf(kSchemaFailedText, committed.error());
  base::log_line(kSchemaDoneLine);
  return base::Ok();
}

base::Result<void> run_migrations(DatabaseManager& db, const ConfigFileReader& read_file) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  Connection& conn = **guard;
  for (const Step& step : kSteps) {
    auto outcome = run_step(conn, step, read_file);
    if (!outcome) return std::move(outcome).take_error();
    if (*outcome == StepOutcome::Recorded) base::log_line(step.record_only_line);
    if (*outcome == StepOutcome::Upgraded) base::log_line(step.upgrade_line);
  }
  return base::Ok();
}

}  // namespace voxella::storage
