#include "app/shell.h"

#include <unistd.h>

#include <string_view>

#include "app/bootstrap_database.h"
#include "base/log.h"
#include "core/config/configs_folder.h"
#include "framework/desktop_host.h"
#include "framework/embedded_pages.h"
#include "main/application_context.h"

namespace voxella::app {
namespace {

constexpr std::string_view kAutostartArg = "--autostart";
constexpr int kFatalStartExit = 101;
constexpr const char* kSelfExe = "/proc/self/exe";

}  // namespace

int run(int argc, char** argv) {
  base::init_logging();
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutostartArg) autostart = true;
  }

  // The database step: without a usable app.db the program still starts, on the degraded path.
  const core::ConfigDirs dirs = core::locate_config_dirs(core::current_executable_path());
  storage::SharedDatabase database = open_app_database(host_local_app_data, dirs.configs);
  (void)database;

  const main::ApplicationContext context = main::generate_context(framework::make_embedded_pages());
  framework::DesktopHostOptions options;
  options.main_window = autostart ? framework::MainWindowStart::Hidden : framework::MainWindowStart::Shown;
  options.test_control = framework::test_control_requested() ? framework::TestControl::On : framework::TestControl::Off;
  auto host = framework::DesktopHost::start(context, options);
  if (!host) {
    base::log_linef("[startup] running the application failed: {}", host.error());
    return kFatalStartExit;
  }
  const framework::RunOutcome outcome = (*host)->run();
  if (outcome.kind == framework::RunOutcome::Kind::Restart) {
    host->reset();  // frees the page host's port for the new process
    ::execv(kSelfExe, argv);
    base::log_line("[startup] restart failed");
    return kFatalStartExit;
  }
  return outcome.exit_code;
}

}  // namespace voxella::app
