/*
 * Retries opening the app database after a degraded start and then switches on what depends on it.
 * database_recovery packs the work into two blocking closures; recover_database runs them on the
 * blocking pool, the bring-up only after an attempt yields a database. The history and dictionary
 * objects made there are shared by the commands and the runtime loop.
 */
#include "app/database_recovery.h"

#include <cstddef>
#include <utility>

#include "adapters/storage/history_jobs.h"
#include "adapters/storage/storage_name.h"
#include "app/bootstrap.h"
#include "app/runtime/loop/runtime_adapters.h"
#include "base/log.h"
#include "core/refine/auto_dict_learning.h"
#include "core/refine/dictionary_service.h"

namespace voxella::app {

std::filesystem::path app_database_path() {
  const std::optional<std::filesystem::path> root = host_local_app_data();
  // An empty root counts as unknown; otherwise the result would be a path relative to the working
  // directory.
  if (!root || root->empty()) return {};
  return *root / storage::app_storage_name() / storage::kDatabaseFileName;
}

DatabaseRecovery database_recovery(base::Runtime& async, std::filesystem::path configs,
                                   std::vector<core::DictEntry> built_in, const RuntimeBootstrap& runtime,
                                   std::shared_ptr<commands::AppServices> services) {
  DatabaseRecovery out;
  // The folder lookup is passed as a function, not as a path found once, so each attempt can ask
  // again.
  out.attempt = [configs = std::move(configs)] { return attempt_app_database(host_local_app_data, configs); };
  // async is captured by reference and must outlive this closure.
  out.bring_up = [&async, built_in = std::move(built_in), telemetry = runtime.telemetry,
                  late = runtime.late_storage, services = std::move(services)](storage::SharedDatabase db) {
    telemetry->attach_database(db);
    auto history = std::make_shared<storage::HistoryService>(db);
    auto dictionary = start_user_dictionary(db, built_in, core::shared_dictionary());
    services->history = history;
    services->user_dictionary = dictionary;
    *late->lock_ignoring_poison() =
        runtime::LateStorage{std::make_shared<runtime::StorageHistory>(history), core::dictionary_term_writer(async, dictionary)};
  };
  return out;
}

boost::asio::awaitable<void> recover_database(base::Runtime& async, DatabaseRecovery recovery,
                                              base::Clock::time_point start) {
  // Kept outside the loop because the closing line reports the last failure, whether the times ran
  // out or the failure could not pass.
  DatabaseAttempt last;
  for (std::size_t round = 0; round < kDatabaseRetryTimes.size(); ++round) {
    co_await base::sleep_until(start + kDatabaseRetryTimes[round]);
    // The jobs hold their own copies: an abort at quit may end this frame while one still runs.
    // Named, not temporaries inside the co_await expressions (GCC 12 destroys those twice).
    auto attempt = [attempt = recovery.attempt] { return attempt(); };
    last = co_await async.run_blocking(std::move(attempt));
    if (last.db) {
      auto bring_up = [bring_up = recovery.bring_up, db = last.db] { bring_up(db); };
      co_await async.run_blocking(std::move(bring_up));
      // round counts from 0: a success at the 6 s mark is round 1 and is logged as retry 2.
      base::log_linef(fmt::runtime(kDatabaseBackLine), round + 1);
      co_return;
    }
    if (last.failure != DatabaseFailure::Passing) break;
  }
  base::log_linef(fmt::runtime(kDatabaseRetryStoppedLine), last.failed_line);
}

}  // namespace voxella::app
