#pragma once
// A real app.db for suites above storage: opened in a folder of the test's and brought to the
// current layout from the shipped configs, as start-up does.

#include <filesystem>
#include <string>
#include <string_view>

#include "adapters/storage/database_manager.h"
#include "base/result.h"

namespace voxella::test_support {

// The text of configs/`name` in the source tree, or the error naming the missing file.
base::Result<std::string> shipped_config(std::string_view name);

// app.db in `data_folder` with the shipped schema.sql and every shipped migration applied; the
// log lines of the set-up are kept out of the test's output.
base::Result<storage::SharedDatabase> start_app_db(const std::filesystem::path& data_folder);

}  // namespace voxella::test_support
