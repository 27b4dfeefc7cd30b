#pragma once
// The history store: one row of history_records per finished task (ids, kind, recognised and
// final text, route, style, target window, duration, characters delivered, outcome), the later
// updates of a shown result's row, listing and reading, deletes, and the purges that remove the
// private texts of a row while keeping the row.
//
// Every operation takes the DatabaseManager's lock for its own statements only (an update keeps
// it from its change to the re-read so the row it returns reflects that change), returns its
// error text made of the failed step and the cause, and never prints, except the listing, which
// reports a row it cannot read and carries on with what it has. Nothing is cached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/storage/database_manager.h"
#include "adapters/storage/pending_saves.h"
#include "adapters/storage/purge_clock_guard.h"
#include "adapters/storage/sqlite.h"
#include "base/result.h"
#include "model/finished_task.h"
#include "model/history_records.h"

namespace voxella::storage {

// The shared handle through which jobs and commands reach the store; absent without a database.
class HistoryService {
 public:
  explicit HistoryService(SharedDatabase db) : db_(std::move(db)) {}
  DatabaseManager& db() const { return *db_; }
  // The retention purges' check of the wall clock; it lives as long as the service.
  PurgeClockGuard& purge_clock() const { return purge_clock_; }
  // Saves of finished tasks waiting for the database to take writes again.
  PendingSaves& pending_saves() const { return pending_saves_; }

 private:
  SharedDatabase db_;
  mutable PurgeClockGuard purge_clock_;
  mutable PendingSaves pending_saves_;
};

using SharedHistoryService = std::shared_ptr<HistoryService>;

// What an update of a shown result's row came to.
struct HistoryUpdateResult {
  enum class Kind { Updated, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::optional<model::HistoryRecord> record;  // Updated: the newest row of the trace, re-read
  std::string error;                           // Failed

  static HistoryUpdateResult updated(model::HistoryRecord r) { return {Kind::Updated, std::move(r), {}}; }
  static HistoryUpdateResult not_found() { return {Kind::NotFound, std::nullopt, {}}; }
  static HistoryUpdateResult failed(std::string e) { return {Kind::Failed, std::nullopt, std::move(e)}; }
};

// The row id and the final text of a row, absent when it has none (NULL or empty).
struct HistoryText {
  std::int64_t id = 0;
  std::optional<std::string> final_text;
};

// Inserts the finished task's row; returns the new row id. output_chars is the record's own
// count, else the characters of its final text.
base::Result<std::int64_t> insert_history_record(DatabaseManager& db, const model::TaskRecord& record);

// One row by id; a missing row is an error ending in kNoRowsText.
base::Result<model::HistoryRecord> get_history_record(DatabaseManager& db, std::int64_t id);

// Up to `limit` rows, newest first. A row that fails while stepping is reported on stderr and
// ends the listing: the rows read before it are returned.
base::Result<std::vector<model::HistoryRecord>> list_recent_history(DatabaseManager& db, std::uint32_t limit);

// Deleting an id that has no row is a success.
base::Result<void> delete_history_row(DatabaseManager& db, std::int64_t id);
// Returns the number of rows deleted.
base::Result<std::int64_t> delete_all_history_rows(DatabaseManager& db);

// Removes the texts (recognised, final, window title, focus snapshot) of every row; returns the
// number of rows changed.
base::Result<std::int64_t> purge_history_text(DatabaseManager& db);

// The same for rows created at least `retention_s` seconds before now (base::wall_now); rows
// without a creation time are kept. Below 1 second nothing is purged and the lock is not taken.
base::Result<std::int64_t> purge_expired_history_text(DatabaseManager& db, std::int64_t retention_s);

// Whether some row was created after `now` (compared in UTC): then the wall clock has been set
// back, and a purge would measure every text's age from the wrong instant.
base::Result<bool> has_history_created_after(DatabaseManager& db, base::WallTime now);

// Whether some row belongs to the trace.
base::Result<bool> has_history_of_trace(DatabaseManager& db, std::string_view trace_id);

// Sets the trimmed final text (and a missing recognised text) on every row of the trace and
// fills a missing model provider of its timing traces. An absent or blank text is NotFound.
HistoryUpdateResult update_history_final_text(DatabaseManager& db, std::string_view trace_id,
                                              const std::optional<std::string>& final_text,
                                              const std::optional<std::string>& raw_asr,
                                              const std::optional<std::string>& llm_provider);

// Sets the character count on every row of the trace, then as update_history_final_text.
HistoryUpdateResult update_history_output_chars(DatabaseManager& db, std::string_view trace_id,
                                                std::uint64_t output_chars,
                                                const std::optional<std::string>& llm_provider);

// The final text of one row, for get_history_text; errors are get_history_record's.
base::Result<HistoryText> load_history_text(DatabaseManager& db, std::int64_t id);

// The domain and scene names of a task's route, both absent without one: history rows and timing
// traces store them as two nullable columns.
struct RouteNames {
  std::optional<std::string> domain;
  std::optional<std::string> scene;
};
RouteNames route_names(const model::TaskRecord& record);

// Turns the current row of a history SELECT into a record; unreadable columns take the record's
// fallbacks (short, success, "unknown" application, empty title, absent optionals).
model::HistoryRecord read_history_row(const Statement& row);

}  // namespace voxella::storage
