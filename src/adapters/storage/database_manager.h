#pragma once
// DatabaseManager: the process's one connection to app.db, behind one poisonable lock. Every
// storage operation (settings, history, dictionary rows, telemetry) takes the lock for its
// statements, prepares them at the call and finalizes them before releasing it, so no statement
// outlives its call and nothing interleaves with a multi-statement change. A holder that fails
// while inside poisons the lock; every later operation then fails with kLockFailedText.
//
// Shared by reference counting between all users; the connection closes with the last one.
// After start-up every call is meant to run on the blocking pool, never on an async worker.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "adapters/storage/sqlite.h"
#include "base/result.h"
#include "base/sync.h"

namespace voxella::storage {

inline constexpr std::string_view kDatabaseFileName = "app.db";
inline constexpr auto kBusyTimeout = std::chrono::milliseconds{5000};

inline constexpr std::string_view kNoAppDataFolderText = "无法获取系统应用数据目录";
inline constexpr std::string_view kCreateDataFolderFailedText = "创建数据目录失败: {}";
inline constexpr std::string_view kOpenFailedText = "打开数据库失败 {}: {}";
inline constexpr std::string_view kWalFailedText = "设置 WAL 模式失败: {}";
inline constexpr std::string_view kReadOnlyText = "数据库文件只读，无法写入: {}";
inline constexpr std::string_view kLockFailedText = "数据库锁定失败: {}";
inline constexpr std::string_view kOpenedLine = "[database] SQLite 已打开: {}";

class DatabaseManager {
 public:
  using Guard = base::Mutex<Connection>::Guard;

  DatabaseManager(std::filesystem::path db_path, Connection conn);
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The full path of app.db.
  const std::filesystem::path& db_path() const { return db_path_; }

  // Takes the connection for a run of statements, or fails with kLockFailedText when poisoned.
  base::Result<Guard> lock() { return lock(kLockFailedText); }
  // The same, for stores whose contract names the poisoned lock in their own words; `pattern`
  // holds one "{}" for the lock's text.
  base::Result<Guard> lock(std::string_view pattern);

 private:
  std::filesystem::path db_path_;
  base::Mutex<Connection> conn_;
};

using SharedDatabase = std::shared_ptr<DatabaseManager>;

// The user's local application-data folder (LocalAppData on Windows), or nothing when the OS
// cannot give it. The application passes the known-folders port; tests pass a temp folder.
using LocalAppDataSource = std::function<std::optional<std::filesystem::path>()>;

// Opens or creates <local app data>/<storage name>/app.db in write-ahead-log mode and prints the
// opened line. Errors are the texts above, for the start-up code to take the degraded path. A file
// SQLite could only open for reading (mode 0444, a read-only mount) is refused before anything is
// written, so the program never starts normally with every later write failing.
base::Result<SharedDatabase> open_database(const LocalAppDataSource& local_app_data);

// The same below an explicit data folder (created with its parents when missing).
base::Result<SharedDatabase> open_database_in(const std::filesystem::path& data_folder);

}  // namespace voxella::storage
