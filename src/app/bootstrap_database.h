#pragma once
// The database step of start-up: open app.db, apply schema.sql from the configs folder and run
// the upgrade steps, in that order. Any failure prints its warning and the degraded line and
// gives no database: the program then runs without history, with file-only telemetry and
// default preferences, and the rest of start-up goes on unchanged.

#include <cstdint>
#include <filesystem>
#include <string>

#include "adapters/storage/database_manager.h"
#include "platform/os/known_folder_port.h"

namespace voxella::app {

// Why the database step gave no database, as far as trying again is concerned.
enum class DatabaseFailure : std::uint8_t {
  None,
  Passing,        // another process held it past the busy timeout, a full disk, an I/O error
  NotADatabase,   // garbage or a damaged image: never tried again, never changed
  Other,          // anything else (no data folder, a read-only file, a broken schema)
};

// One run of the database step that prints nothing.
struct DatabaseAttempt {
  storage::SharedDatabase db;  // null: the step failed
  DatabaseFailure failure = DatabaseFailure::None;
  std::string failed_line;  // the failed step's warning, with its error
};

DatabaseAttempt attempt_app_database(const storage::LocalAppDataSource& local_app_data,
                                     const std::filesystem::path& configs);

// Prints a failed attempt's warning and the degraded line.
void log_degraded_start(const DatabaseAttempt& attempt);

// The database for the normal path, or nullptr for the degraded path (its lines printed).
storage::SharedDatabase open_app_database(const storage::LocalAppDataSource& local_app_data,
                                          const std::filesystem::path& configs);

// LocalAppData through the known-folders port; nothing when the port fails.
storage::LocalAppDataSource local_app_data_from(platform::os::KnownFolderPort& known_folders);

// The program's LocalAppData: platform::host_local_app_data() of the build's OS.
std::optional<std::filesystem::path> host_local_app_data();

}  // namespace voxella::app
