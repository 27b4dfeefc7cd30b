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
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/config/configs_folder.h"
#include "core/env_lookup.h"
#include "framework/deep_link.h"
#include "framework/desktop_host.h"
#include "framework/embedded_pages.h"
#include "framework/global_shortcut.h"
#include "framework/single_instance.h"
#include "main/application_context.h"
#include "main/capability_table.h"
#include "main/context_thread.h"
#include "platform/host_os.h"

namespace voxella::app {
namespace {

constexpr int kFatalStartExit = 101;
constexpr int kHandOverFailedExit = 1;
constexpr std::string_view kInstanceSuffix = "-instance";
constexpr std::string_view kUnguardedLine = "[single-instance] running without the single-instance guard: {}";
constexpr std::string_view kNoAcknowledgementLine =
    "[single-instance] the running instance did not acknowledge this launch: {}";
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

// First thing in the process: the single-instance guard, or the hand-over of this launch to the
// instance that holds it. The exit code when this process is to end at once.
std::optional<int> take_instance_guard(const std::vector<std::string>& command_line,
                                       std::optional<framework::InstanceGuard>& guard) {
  const std::optional<std::filesystem::path> local = host_local_app_data();
  std::unique_ptr<platform::os::InstancePort> port =
      local ? platform::host_instance_port(*local / std::string(main::kIdentifier)) : nullptr;
  if (!port) {
    base::log_linef(fmt::runtime(kUnguardedLine), "no instance port for this build or data folder");
    return std::nullopt;
  }
  std::error_code ec;
  framework::SecondLaunch self{command_line, std::filesystem::current_path(ec).string()};
  auto started = framework::take_single_instance(*port, fmt::format("{}{}", main::kIdentifier, kInstanceSuffix), self);
  if (!started) {
    base::log_linef(fmt::runtime(kNoAcknowledgementLine), started.error());
    return kHandOverFailedExit;
  }
  switch (started->role) {
    case framework::InstanceStart::Role::HandedOver:
      return 0;
    case framework::InstanceStart::Role::Unguarded:
      base::log_linef(fmt::runtime(kUnguardedLine), started->reason);
      return std::nullopt;
    case framework::InstanceStart::Role::First:
      guard = std::move(started->guard);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
  core::forget_tls_key_log_request();  // before any thread reads the environment
  base::init_logging();
  const std::vector<std::string> command_line(argv, argv + argc);
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  // Before the context thread, app.db and the page host's port file, so a second process never
  // touches them.
  std::optional<framework::InstanceGuard> guard;
  if (!multi_instance_allowed(core::process_env())) {
    if (auto exit_code = take_instance_guard(command_line, guard)) return *exit_code;
  }

  // The application context is built once, on its own 8 MiB-stack thread.
  auto built = main::build_context_on_stack_thread(framework::make_embedded_pages());
  if (!built) {
    base::log_linef("[startup] building the application context failed: {}", built.error());
    return kFatalStartExit;
  }
  const main::ApplicationContext context = std::move(*built);

  framework::DesktopHostOptions options;
  options.test_control = framework::test_control_requested() ? framework::TestControl::On : framework::TestControl::Off;
  options.local_app_data = host_local_app_data().value_or(std::filesystem::path{});
  options.program_events = runtime::kProgramEvents;
  // The main page lays the WeChat sign-in view over its slot and follows main's moves with it.
  options.pages_hearing_moves = {std::string(main::kMainLabel)};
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
    if (guard) {
      guard->queue->attach(host.app(), [](framework::App& app, const std::vector<std::string>& args,
                                          const std::string& cwd) {
        handle_second_instance(app, args, cwd, restore_main_window);
      });
    }
    seam.emplace(desktop_startup_steps(host.app(), async_runtime, host.os().ports(), host.os().chrome(),
                                       ProcessStart{arguments, framework::deep_link_schemes(context)}));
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
    if (guard) guard->queue->detach();  // the application it was attached to is gone
    base::log_linef("[startup] running the application failed: {}", host.error());
    if (started) stop_started(*started);
    global_shortcuts.reset();
    async_runtime.shutdown();
    return kFatalStartExit;
  }

  const framework::RunOutcome outcome = (*host)->run();
  if (guard) guard->queue->detach();
  if (started) stop_started(*started);
  global_shortcuts.reset();  // unregisters and joins its thread, before the runtime goes
  async_runtime.shutdown();
  if (outcome.kind == framework::RunOutcome::Kind::Restart) {
    host->reset();  // frees the page host's port for the new process
    guard.reset();  // the new process must take the guard, not hand its launch to this one
    ::execv(kSelfExe, argv);
    base::log_line("[startup] restart failed");
    return kFatalStartExit;
  }
  return outcome.exit_code;
}

}  // namespace voxella::app
