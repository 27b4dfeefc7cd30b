#pragma once
// The bootstrap's configuration step: everything start-up reads from the configs folder before
// the database is opened. A file that fails to load is logged and replaced by its empty value, so
// this step never stops start-up.

#include "core/config/configs_folder.h"
#include "core/config/context_router.h"
#include "core/config/dictionary_files.h"
#include "core/config/error_codes.h"

namespace voxella::core {

struct StartupConfiguration {
  ContextRouter router;                  // for the runtime coordinator
  std::vector<DictEntry> dictionary;     // the built-in entries, for the dictionary service
  ErrorCodeTable error_codes;            // for telemetry
};

// Loads, in this order, the process map, the browser title rules (building the router from both),
// the dictionary files and the error codes of `dirs.configs`, logging each failure with its
// "[bootstrap] ⚠ …" line and the size of a loaded error-code table.
StartupConfiguration load_startup_configuration(const ConfigDirs& dirs);

}  // namespace voxella::core
