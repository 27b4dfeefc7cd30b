#pragma once
// The database step of start-up: open app.db, apply schema.sql from the configs folder and run
// the upgrade steps, in that order. Any failure prints its warning and the degraded line and
// gives no database: the program then runs without history, with file-only telemetry and
// default preferences, and the rest of start-up goes on unchanged.

#include <filesystem>

#include "adapters/storage/database_manager.h"
#include "platform/os/known_folder_port.h"

namespace voxella::app {

// The database for the normal path, or nullptr for the degraded path.
storage::SharedDatabase open_app_database(const storage::LocalAppDataSource& local_app_data,
                                          const std::filesystem::path& configs);

// LocalAppData through the known-folders port; nothing when the port fails.
storage::LocalAppDataSource local_app_data_from(platform::os::KnownFolderPort& known_folders);

// The program's LocalAppData: platform::host_local_app_data() of the build's OS.
std::optional<std::filesystem::path> host_local_app_data();

}  // namespace voxella::app
