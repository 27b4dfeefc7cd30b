#pragma once
// After a start that took the degraded path for a cause that can pass (another process holding
// app.db past the busy timeout, a full disk, an I/O error), the database is tried again with
// back-off; when it opens, the services the start skipped are brought up, so the history and
// dictionary commands and the next dictation's history row work without a restart. A file that
// is not a database is never tried again: start-up tells the user once instead.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/bootstrap_database.h"
#include "app/bootstrap_runtime.h"
#include "app/commands/app_services.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/config/dictionary_files.h"

namespace voxella::app {

// When each attempt is due, counted from the degraded start: after 2, 4, 8, 16 and 30 s, then
// every 60 s for ten minutes. An attempt that overruns its successor's time (the busy timeout
// alone is 5 s) is followed by the next one at once; fifteen attempts in all.
inline constexpr std::array<std::chrono::seconds, 15> kDatabaseRetryTimes{
    std::chrono::seconds{2},   std::chrono::seconds{6},   std::chrono::seconds{14},  std::chrono::seconds{30},
    std::chrono::seconds{60},  std::chrono::seconds{120}, std::chrono::seconds{180}, std::chrono::seconds{240},
    std::chrono::seconds{300}, std::chrono::seconds{360}, std::chrono::seconds{420}, std::chrono::seconds{480},
    std::chrono::seconds{540}, std::chrono::seconds{600}, std::chrono::seconds{660}};

inline constexpr std::string_view kDatabaseBackLine = "[bootstrap] 数据库已恢复（第 {} 次重试），历史记录与用户词典已启用";
inline constexpr std::string_view kDatabaseRetryStoppedLine = "[bootstrap] ⚠ 数据库重试已停止: {}";
// A file that is not a database: one line and one notice, naming the file.
inline constexpr std::string_view kNotADatabaseLine = "[bootstrap] ⚠ {} 不是可读的数据库，本次运行不再重试，文件保持原样";
inline constexpr std::string_view kDatabaseUnreadableCode = "ERR_STO_002";
inline constexpr std::string_view kDatabaseUnreadableMessage = "本地数据库文件无法读取，本次运行不保存历史记录和词典: {}";

struct DatabaseRecovery {
  // One run of the database step (blocking: it runs on the blocking pool).
  std::function<DatabaseAttempt()> attempt;
  // Brings up what the start skipped over the database that opened (blocking as well).
  std::function<void(storage::SharedDatabase)> bring_up;
};

// The full path of app.db in the program's data folder (empty when the folder is unknown).
std::filesystem::path app_database_path();

// The attempt and the bring-up of the running program: the telemetry gets the database, the
// commands' history and dictionary slots are filled, and the loop is handed its history and the
// learning's dictionary writer.
DatabaseRecovery database_recovery(base::Runtime& async, std::filesystem::path configs,
                                   std::vector<core::DictEntry> built_in, const RuntimeBootstrap& runtime,
                                   std::shared_ptr<commands::AppServices> services);

// The retry task: waits for each time after `start` on base::Clock, tries, and stops at the first
// success, at a failure that cannot pass, or after the last attempt, with one line for each end.
boost::asio::awaitable<void> recover_database(base::Runtime& async, DatabaseRecovery recovery,
                                              base::Clock::time_point start);

}  // namespace voxella::app
