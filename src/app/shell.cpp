#include "app/shell.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/audio_wiring.h"
#include "app/bootstrap_database.h"
#include "app/commands/command_dispatcher.h"
#include "app/commands/shortcut_commands.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/startup.h"
#include "app/window_events.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/config/configs_folder.h"
#include "core/env_lookup.h"
#include "framework/desktop_host.h"
#include "framework/embedded_pages.h"
#include "framework/global_shortcut.h"
#include "main/application_context.h"
#include "main/context_thread.h"

namespace voxella::app {
namespace {

constexpr std::string_view kAutostartArg = "--autostart";
constexpr int kFatalStartExit = 101;
constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::size_t kRuntimeWorkerThreads = 2;
constexpr std::size_t kBlockingPoolThreads = 4;

// The backend origins the pages may call: each region's base and a development override.
std::vector<std::string> page_backend_origins() {
  const core::RegionBases bases = core::built_in_region_bases();
  std::vector<std::string> urls{bases.cn, bases.intl};
  if (auto override_url = core::value_or_env(core::process_env(), core::kEnvProxyUrl)) urls.push_back(*override_url);
  std::vector<std::string> origins;
  for (const auto& url : urls) {
    std::string origin = core::sanitize_endpoint_for_log(url);
    if (!origin.starts_with("https://") && !origin.starts_with("http://")) continue;
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  }
  return origins;
}

}  // namespace

int run(int argc, char** argv) {
  core::forget_tls_key_log_request();  // before any thread reads the environment
  base::init_logging();
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutostartArg) autostart = true;
  }

  // The application context is built once, on its own 8 MiB-stack thread.
  auto built = main::build_context_on_stack_thread(framework::make_embedded_pages());
  if (!built) {
    base::log_linef("[startup] building the application context failed: {}", built.error());
    return kFatalStartExit;
  }
  const main::ApplicationContext context = std::move(*built);

  framework::DesktopHostOptions options;
  options.main_window = autostart ? framework::MainWindowStart::Hidden : framework::MainWindowStart::Shown;
  options.test_control = framework::test_control_requested() ? framework::TestControl::On : framework::TestControl::Off;
  options.local_app_data = host_local_app_data().value_or(std::filesystem::path{});
  options.program_events = runtime::kProgramEvents;
  options.backend_origins = page_backend_origins();
  // The async runtime lives as long as the process runs the application; it is shut down before
  // the host, since the loop's emits reach the host's application. It exists before the host so
  // the command handler is in place before any page is served.
  base::Runtime async_runtime(kRuntimeWorkerThreads, kBlockingPoolThreads);
  std::unique_ptr<framework::GlobalShortcuts> global_shortcuts;
  std::optional<StartupSeam> seam;
  std::optional<Bootstrapped> started;
  framework::App* command_app = nullptr;
  framework::App* window_app = nullptr;
  options.plugins = [&global_shortcuts, &context, &async_runtime, &window_app](framework::App& app,
                                                                               platform::HostOs& os) {
    window_app = &app;
    const platform::os::OsPorts ports = os.ports();
    register_plugins(app, core::process_env(), ports.shell,
                     UpdaterInputs{context, ports.processes, async_runtime,
                                   host_local_app_data().value_or(std::filesystem::path{})});
    // The shortcut facility takes the global-shortcut plugin's place: no shortcuts yet.
    global_shortcuts = std::make_unique<framework::GlobalShortcuts>(app, ports.input, ports.hotkeys);
  };
  // Installed right after the plugins, so it sees every window's events before anyone else.
  options.window_events = [&window_app](framework::Window& window, const framework::WindowEvent& event) {
    if (window_app) on_window_event(*window_app, window, event);
  };
  options.invoke_handlers.push_back([&command_app, &async_runtime](framework::InvokeRequest& request,
                                                                   framework::Responder& responder) {
    return command_app && commands::invoke_handler(*command_app, async_runtime, request, responder);
  });
  options.setup = [&](framework::DesktopHost& host) {
    command_app = &host.app();
    seam.emplace(desktop_startup_steps(host.app(), host.os().ports(), host.os().chrome()));
    started = setup_app(*seam, BootstrapInputs{host.app(), async_runtime, host.os().ports(), *global_shortcuts,
                                               core::current_executable_path()});
#if VOXELLA_WITH_TEST_CONTROL
    if (framework::TestControlState* control = host.test_control()) {
      std::lock_guard lock(control->mutex);
      control->load_wav = test_microphone_loader(started->runtime.audio_host);
      if (auto services = started->services) {
        control->readers["triggers"] = [services] { return commands::trigger_cells(*services); };
      }
    }
#endif
  };
  auto host = framework::DesktopHost::start(context, options);
  if (!host) {
    base::log_linef("[startup] running the application failed: {}", host.error());
    if (started) stop_started(*started);
    global_shortcuts.reset();
    async_runtime.shutdown();
    return kFatalStartExit;
  }

  const framework::RunOutcome outcome = (*host)->run();
  if (started) stop_started(*started);
  global_shortcuts.reset();  // unregisters and joins its thread, before the runtime goes
  async_runtime.shutdown();
  if (outcome.kind == framework::RunOutcome::Kind::Restart) {
    host->reset();  // frees the page host's port for the new process
    ::execv(kSelfExe, argv);
    base::log_line("[startup] restart failed");
    return kFatalStartExit;
  }
  return outcome.exit_code;
}

}  // namespace voxella::app
