/*
 * Reads and upserts rows of the settings table through prepared statements with bound values. Each
 * function takes the connection lock first and keeps it until it returns, and a failure comes back
 * as the failing step's text with the database's message filled in.
 */
#include "adapters/storage/settings_access.h"

namespace voxella::storage {
namespace {

constexpr std::string_view kSelectSetting = "SELECT value_json FROM settings WHERE key = ?1";
// ?2 is bound once and serves both the insert and the update. The conflict clause needs a unique
// or primary key constraint on key, otherwise SQLite refuses to prepare it.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value_json, updated_at)\n"
    "VALUES (?1, ?2, datetime('now'))\n"
    "ON CONFLICT(key) DO UPDATE SET value_json = ?2, updated_at = datetime('now')";

constexpr std::string_view kPrepareFailedText = "settings 查询准备失败: {}";
constexpr std::string_view kQueryFailedText = "settings 查询失败: {}";
constexpr std::string_view kUpsertFailedText = "settings upsert 失败: {}";
constexpr std::string_view kBeginFailedText = "settings 开启事务失败: {}";
constexpr std::string_view kAtomicUpsertFailedText = "settings 原子 upsert 失败: {}";
constexpr std::string_view kCommitFailedText = "settings 提交事务失败: {}";

}  // namespace

base::Result<std::optional<std::string>> get_setting(DatabaseManager& db, std::string_view key) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).take_error();
  auto query = (*conn)->prepare(kSelectSetting);
  if (!query) return base::Errf(kPrepareFailedText, query.error());
  if (auto bound = query->bind(1, key); !bound) return base::Errf(kQueryFailedText, bound.error());
  auto stepped = query->step();
  if (!stepped) return base::Errf(kQueryFailedText, stepped.error());
  // No row is a successful empty result, kept apart from the error above; a NULL or non-text value
  // ends up empty too, through column_text.
  if (*stepped == StepResult::Done) return std::optional<std::string>{};
  return query->column_text(0);
}

base::Result<void> set_setting(DatabaseManager& db, std::string_view key, std::string_view value_json) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).take_error();
  if (auto stored = run_statement(**conn, kUpsertSetting, key, value_json); !stored)
    return base::Errf(kUpsertFailedText, stored.error());
  return base::Ok();
}

base::Result<void> set_settings(DatabaseManager& db, std::span<const SettingPair> pairs) {
  auto guard = db.lock();
  if (!guard) return std::move(guard).take_error();
  Connection& conn = **guard;
  // The deferred begin takes no write lock yet, so a busy database usually shows up at the first
  // upsert, under that step's text. An empty list just commits an empty transaction.
  auto tx = Transaction::begin(conn);
  if (!tx) return base::Errf(kBeginFailedText, tx.error());
  for (const auto& [key, value_json] : pairs) {
    // Dropping the guard on the way out rolls back the pairs stored so far.
    if (auto stored = run_statement(conn, kUpsertSetting, key, value_json); !stored)
      return base::Errf(kAtomicUpsertFailedText, stored.error());
  }
  if (auto committed = tx->commit(); !committed) return base::Errf(kCommitFailedText, committed.error());
  return base::Ok();
}

}  // namespace voxella::storage
