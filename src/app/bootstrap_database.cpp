/*
 * Runs the open, schema and migration steps as one attempt, which ends in either a usable database
 * or a classified failure with its warning already formatted. attempt_app_database stops at the
 * first step that fails and prints nothing; open_app_database wraps it and prints the lines of a
 * failed attempt. local_app_data_from adapts the known-folders port to the data source that these
 * functions take.
 */
#include "app/bootstrap_database.h"

#include <string_view>

#include "adapters/storage/schema_migrations.h"
#include "base/log.h"
#include "core/config/configs_folder.h"
#include "platform/host_os.h"

namespace voxella::app {
namespace {

constexpr std::string_view kOpenFailedLine = "[bootstrap] ⚠ DatabaseManager 创建失败: {}";
constexpr std::string_view kSchemaReadFailedLine = "[bootstrap] ⚠ 读取 schema.sql 失败: {}";
constexpr std::string_view kSchemaFailedLine = "[bootstrap] ⚠ schema 初始化失败: {}";
constexpr std::string_view kMigrationFailedLine = "[bootstrap] ⚠ schema 迁移失败: {}，降级为 JSONL-only 模式";
constexpr std::string_view kDegradedLine = "[bootstrap] ⚠ 数据库初始化失败，使用降级模式运行";

// The not-a-database test comes first, so an error text that both tests accept counts as
// NotADatabase and is not taken for a passing one.
DatabaseAttempt failed_step(std::string_view line, const std::string& error) {
  DatabaseFailure failure = DatabaseFailure::Other;
  if (storage::is_not_a_database_failure(error)) {
    failure = DatabaseFailure::NotADatabase;
  } else if (storage::is_passing_open_failure(error)) {
    failure = DatabaseFailure::Passing;
  }
  // The pattern is a run-time argument, so fmt cannot check it at compile time: a line passed here
  // may use one argument, the error, and a second placeholder would throw.
  return {nullptr, failure, fmt::format(fmt::runtime(line), error)};
}

}  // namespace

DatabaseAttempt attempt_app_database(const storage::LocalAppDataSource& local_app_data,
                                     const std::filesystem::path& configs) {
  auto db = storage::open_database(local_app_data);
  if (!db) return failed_step(kOpenFailedLine, db.error());
  // Each failure below drops the manager, which closes the connection.
  auto schema = core::read_config_file(configs, storage::kSchemaFileName);
  if (!schema) return failed_step(kSchemaReadFailedLine, schema.error());
  if (auto applied = storage::init_schema(**db, *schema); !applied) return failed_step(kSchemaFailedLine, applied.error());
  // Captures `configs` by reference, so this reader is valid only until the function returns.
  auto read_file = [&configs](std::string_view name) { return core::read_config_file(configs, name); };
  if (auto migrated = storage::run_migrations(**db, read_file); !migrated) {
    return failed_step(kMigrationFailedLine, migrated.error());
  }
  return {*db, DatabaseFailure::None, {}};
}

void log_degraded_start(const DatabaseAttempt& attempt) {
  base::log_line(attempt.failed_line);
  base::log_line(kDegradedLine);
}

storage::SharedDatabase open_app_database(const storage::LocalAppDataSource& local_app_data,
                                          const std::filesystem::path& configs) {
  DatabaseAttempt attempt = attempt_app_database(local_app_data, configs);
  if (!attempt.db) log_degraded_start(attempt);
  return attempt.db;
}

// The returned source keeps a reference to the port, which must outlive it. The port's error is
// dropped.
storage::LocalAppDataSource local_app_data_from(platform::os::KnownFolderPort& known_folders) {
  return [&known_folders]() -> std::optional<std::filesystem::path> {
    auto folder = known_folders.sh_get_known_folder_path(platform::os::KnownFolder::LocalAppData);
    if (!folder) return std::nullopt;
    return *folder;
  };
}

std::optional<std::filesystem::path> host_local_app_data() { return platform::host_local_app_data(); }

}  // namespace voxella::app
