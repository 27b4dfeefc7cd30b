#pragma once
// Start-up steps of the application shell that build the program's state from the configs
// folder and the database. Each step logs its fixed lines and never stops start-up: a failed load
// continues with an empty table, a failed database takes the degraded path.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config/configs_folder.h"
#include "core/config/context_router.h"
#include "core/config/dictionary_files.h"
#include "core/config/error_codes.h"
#include "core/refine/user_dictionary_service.h"

namespace voxella::app {

// What the configuration step loads before the database is opened.
struct LoadedConfiguration {
  core::ContextRouter router;
  std::vector<core::DictEntry> dictionary;
  core::ErrorCodeTable error_codes;
};

// Loads the process map, the browser title rules (building the router from both), the dictionary
// files and the error codes of `configs`; a failed load logs its warning and goes on empty.
// Also builds the first dictionary index from the files into core::shared_dictionary(). `enter`,
// when given, hears each step's name as it begins (the start-up record).
LoadedConfiguration load_configuration(const std::filesystem::path& configs,
                                       const std::function<void(std::string_view step)>& enter = {});

// After the database step: the user dictionary over app.db and the built-in entries, with its
// first reload into `shared` (a failure is logged and start-up goes on with the built-in index).
// None on the degraded path (no database).
std::shared_ptr<core::UserDictionaryService> start_user_dictionary(const storage::SharedDatabase& database,
                                                                   const std::vector<core::DictEntry>& built_in,
                                                                   core::SharedDictionary& shared);

}  // namespace voxella::app
