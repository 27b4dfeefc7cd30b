#include "app/shell.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "adapters/storage/preferences_store.h"
#include "app/bootstrap.h"
#include "app/bootstrap_database.h"
#include "app/audio_wiring.h"
#include "app/autostart.h"
#include "app/bootstrap_runtime.h"
#include "app/commands/app_services.h"
#include "app/commands/command_dispatcher.h"
#include "app/ducking_setup.h"
#include "app/result_card_window.h"
#include "app/runtime/loop/runtime_events.h"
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
#include "desktop/input/edit_watcher.h"
#include "desktop/delivery/clipboard.h"
#include "desktop/input/hotkey_manager.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/input/mouse_trigger.h"
#include "desktop/context/uia_context.h"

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

// The keyboard trigger on the desktop's input, unless switched off; null when it is off or its
// thread could not start (the program runs on without it).
std::unique_ptr<desktop::KeyboardInputTrigger> start_keyboard_trigger(
    platform::HostOs& os, const RuntimeBootstrap& started, const storage::PreferencesStore& preferences) {
  const core::EnvLookup env = core::process_env();
  if (!desktop::keyboard_trigger_enabled(env)) return nullptr;
  const platform::os::OsPorts ports = os.ports();
  const model::Preferences stored = preferences.preferences_snapshot();
  auto trigger = desktop::start_keyboard_input_trigger(
      {ports.input, ports.windows, ports.processes.get_current_process_id()}, started.sender, stored.voice_trigger_mode,
      stored.input_bindings, started.capture_flag, env);
  if (!trigger) {
    base::log_line(trigger.error());
    return nullptr;
  }
  return std::move(*trigger);
}

// The edit watcher for automatic dictionary learning, enabled; null when its thread could not
// start (learning then relies on the send action alone).
std::unique_ptr<desktop::AutoDictKeyboardWatcher> start_edit_watcher(platform::HostOs& os,
                                                                                const RuntimeBootstrap& started,
                                                                                bool degraded) {
  const platform::os::OsPorts ports = os.ports();
  auto watcher = desktop::start_auto_dict_keyboard_watcher({ports.input, ports.windows}, started.sender, true);
  if (!watcher) {
    if (degraded) {
      base::log_linef("[bootstrap] ⚠ 降级模式自动词典键盘 hook 启动失败: {}", watcher.error());
    } else {
      base::log_linef("[bootstrap] ⚠ 自动词典键盘 hook 启动失败: {}，自动词典只能依赖 Bellwick send 触发", watcher.error());
    }
    return nullptr;
  }
  return std::move(*watcher);
}

// The mouse trigger with the stored preferences; the disabled handle (cells, no hook) when its
// thread cannot start.
std::unique_ptr<desktop::MouseTrigger> start_mouse_trigger(platform::HostOs& os,
                                                                     const RuntimeBootstrap& started,
                                                                     const storage::PreferencesStore& preferences) {
  const platform::os::OsPorts ports = os.ports();
  const model::Preferences stored = preferences.preferences_snapshot();
  desktop::SendActionAvailable send_available = nullptr;
  if (started.post_insert_window) {
    send_available = [window = started.post_insert_window](const model::FocusSnapshot& front) {
      return window->send_action_available(front);
    };
  }
  auto trigger = desktop::start_mouse_trigger({ports.input, ports.windows}, started.sender,
                                                        std::move(send_available), stored.mouse_buttons_enabled,
                                                        stored.voice_trigger_mode, stored.mouse_middle_role,
                                                        started.capture_flag);
  if (trigger) return std::move(*trigger);
  base::log_line(trigger.error());
  return desktop::run_mouse_trigger_disabled(ports.input);
}

// The shortcut manager: the stored long-press action, then the stored shortcuts (or the defaults);
// the shortcuts in force replace differing stored texts in the preference cache.
std::shared_ptr<desktop::HotkeyManager> start_hotkey_manager(
    desktop::GlobalShortcutFacility& shortcuts, framework::App& app, base::Runtime& async,
    const RuntimeBootstrap& started, storage::PreferencesStore& preferences) {
  auto manager = desktop::init_hotkey_manager(
      shortcuts, started.sender,
      [&app](std::string_view event, base::json::Value payload) { return app.emit(event, std::move(payload)); },
      [&async](boost::asio::awaitable<void> task) { (void)async.spawn(std::move(task)); });
  const model::Preferences stored = preferences.preferences_snapshot();
  (void)manager->set_send_long_press_action(stored.send_long_press_action);
  const model::HotkeyBindings stored_keys{stored.hotkey_main, stored.hotkey_send, stored.hotkey_undo};
  auto in_force = manager->register_startup_hotkeys(stored_keys);
  if (!in_force) {
    base::log_line(in_force.error());
  } else {
    if (in_force->main != stored_keys.main) preferences.update_cache_only("hotkey_main", in_force->main);
    if (in_force->send != stored_keys.send) preferences.update_cache_only("hotkey_send", in_force->send);
    if (in_force->undo != stored_keys.undo) preferences.update_cache_only("hotkey_undo", in_force->undo);
  }
  return manager;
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

  // Setup: the configs folder and its required files; a missing file is reported, never fatal.
  const core::ConfigDirs dirs = core::run_startup_config_check(core::current_executable_path());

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
  framework::App* command_app = nullptr;
  options.invoke_handlers.push_back([&command_app, &async_runtime](framework::InvokeRequest& request,
                                                                   framework::Responder& responder) {
    return command_app && commands::invoke_handler(*command_app, async_runtime, request, responder);
  });
  auto host = framework::DesktopHost::start(context, options);
  if (!host) {
    base::log_linef("[startup] running the application failed: {}", host.error());
    return kFatalStartExit;
  }

  command_app = &(*host)->app();

  // Bootstrap.
  auto channel = runtime::make_runtime_channel();
  // The configuration step, then the database step. Without a usable app.db the program still
  // starts, on the degraded path.
  LoadedConfiguration configuration = load_configuration(dirs.configs);
  storage::SharedDatabase database = open_app_database(host_local_app_data, dirs.configs);
  const std::shared_ptr<core::UserDictionaryService> user_dictionary =
      start_user_dictionary(database, configuration, core::shared_dictionary());
  // Preferences: loaded from app.db on the normal path, defaults in memory on the degraded one.
  const std::shared_ptr<storage::PreferencesStore> preferences = storage::start_preferences_store(database);
  // Audio ducking: what a crashed run left muted is given back before anything can duck again.
  desktop::AudioDuckingServices ducking = ducking_services((*host)->os().ports(), host_local_app_data());
  recover_ducked_audio_at_startup(async_runtime, ducking);
  RuntimeBootstrap started = bootstrap_runtime(async_runtime, (*host)->app(), database, configuration, preferences,
                                               std::move(channel), (*host)->os().ports(), std::move(ducking),
                                               user_dictionary);

  create_result_card_window((*host)->app());

  const platform::os::OsPorts os_ports = (*host)->os().ports();
  auto global_shortcuts = std::make_unique<framework::GlobalShortcuts>((*host)->app(), os_ports.input, os_ports.hotkeys);
  std::shared_ptr<desktop::HotkeyManager> hotkeys =
      start_hotkey_manager(*global_shortcuts, (*host)->app(), async_runtime, started, *preferences);
  (*host)->app().manage(hotkeys);
  std::unique_ptr<desktop::MouseTrigger> mouse_trigger =
      start_mouse_trigger((*host)->os(), started, *preferences);
  std::unique_ptr<desktop::KeyboardInputTrigger> keyboard_trigger =
      start_keyboard_trigger((*host)->os(), started, *preferences);
  std::unique_ptr<desktop::AutoDictKeyboardWatcher> edit_watcher =
      start_edit_watcher((*host)->os(), started, database == nullptr);

  // The commands' services, from what start-up built so far.
  auto services = std::make_shared<commands::AppServices>(started.sender);
  services->preferences = preferences;
  services->app_status = started.app_status;
  services->help_me_do = started.help_me_do_tasks;
  services->user_dictionary = user_dictionary;
  services->set_clipboard_text = [&os = (*host)->os()](std::string_view text) {
    return desktop::set_clipboard_text(os.ports().clipboard, text);
  };
  services->get_clipboard_text = [&os = (*host)->os()] { return desktop::get_clipboard_text(os.ports().clipboard); };
  services->autostart = commands::AutostartOps{
      [ports = os_ports] { return autostart_enabled(ports.registry); },
      [ports = os_ports] { return enable_autostart(ports.registry, ports.processes); },
      [ports = os_ports] { return disable_autostart(ports.registry); },
  };
  services->mic_probe = started.mic_probe;
  services->audio_host = started.audio_host;
  services->processes = &os_ports.processes;
  services->credential_lock = started.credential_lock;
  services->credentials = started.credential_store;
  services->artifacts = std::make_shared<core::ArtifactHost>(
      core::ArtifactHost{os_ports.known_folders, os_ports.processes, core::process_env()});
  services->opener = std::make_shared<framework::Opener>(os_ports.shell);
  services->dialogs = std::make_shared<framework::Dialogs>();
#if VOXELLA_WITH_TEST_CONTROL
  // The test switch answers the dialogs this desktop has no user for.
  if (framework::TestControlState* control = (*host)->test_control()) services->dialogs = control->dialogs;
#endif
  framework::register_opener_plugin((*host)->app(), services->opener);
  (*host)->app().manage(services);
  (*host)->app().manage(std::make_shared<commands::ApprovedAttachments>());
#if VOXELLA_WITH_TEST_CONTROL
  // Last of start-up, so a test that could load its file finds the triggers listening.
  if (framework::TestControlState* control = (*host)->test_control()) {
    std::lock_guard lock(control->mutex);
    control->load_wav = test_microphone_loader(started.audio_host);
  }
#endif

  const framework::RunOutcome outcome = (*host)->run();
  keyboard_trigger.reset();  // posts WM_QUIT and joins, while the desktop's ports still exist
  edit_watcher.reset();
  mouse_trigger.reset();
  global_shortcuts.reset();  // unregisters and joins its thread, before the runtime goes
  restore_ducked_audio_at_exit(started.ducking);
  desktop::uia_read_permits()->close();  // reads from here on skip at once
  stop_runtime_tasks(started);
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
