#include "adapters/storage/database_manager.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "adapters/storage/storage_name.h"
#include "base/log.h"

namespace voxella::storage {
namespace {

constexpr std::string_view kWalPragma = "PRAGMA journal_mode=WAL;";

}  // namespace

DatabaseManager::DatabaseManager(std::filesystem::path db_path, Connection conn)
    : db_path_(std::move(db_path)), conn_(std::move(conn)) {}

base::Result<DatabaseManager::Guard> DatabaseManager::lock(std::string_view pattern) {
  auto guard = conn_.lock();
  if (!guard) return base::Errf(pattern, guard.error());
  return guard;
}

base::Result<SharedDatabase> open_database(const LocalAppDataSource& local_app_data) {
  std::optional<std::filesystem::path> root = local_app_data ? local_app_data() : std::nullopt;
  if (!root || root->empty()) return base::Err(std::string(kNoAppDataFolderText));
  return open_database_in(*root / app_storage_name());
}

base::Result<SharedDatabase> open_database_in(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec) return base::Errf(kCreateDataFolderFailedText, ec.message());

  std::filesystem::path db_path = data_folder / kDatabaseFileName;
  auto conn = Connection::open(db_path, kBusyTimeout);
  if (!conn) return base::Errf(kOpenFailedText, db_path.string(), conn.error());

  // SQLite falls back to read-only silently when the file cannot be opened for writing.
  if (conn->read_only()) return base::Errf(kReadOnlyText, db_path.string());
  // The pragma answers with the mode it ended in; a file that is not a database fails here. A
  // second process switching the same new file at the same moment makes it fail busy at once,
  // without the busy handler, so it is retried within the busy timeout.
  if (auto wal = conn->exec_retrying_busy(kWalPragma, kBusyTimeout); !wal) {
    return base::Errf(kWalFailedText, wal.error());
  }
  base::log_linef(fmt::runtime(kOpenedLine), db_path.string());
  return std::make_shared<DatabaseManager>(std::move(db_path), std::move(*conn));
}

}  // namespace voxella::storage
