#include "app/shell.h"

#include <string_view>

#include "app/bootstrap_database.h"
#include "base/log.h"
#include "core/config/configs_folder.h"

namespace voxella::app {
namespace {

constexpr std::string_view kAutostartArg = "--autostart";

}  // namespace

int run(int argc, char** argv) {
  base::init_logging();
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutostartArg) autostart = true;
  }
  (void)autostart;

  // The database step: without a usable app.db the program still starts, on the degraded path.
  const core::ConfigDirs dirs = core::locate_config_dirs(core::current_executable_path());
  storage::SharedDatabase database = open_app_database(host_local_app_data, dirs.configs);
  (void)database;
  return 0;
}

}  // namespace voxella::app
