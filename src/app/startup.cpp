/*
 * Brings the program up in a fixed order and takes it down again. setup_app does the early steps
 * and hands over to bootstrap_app, which opens the database, reads the preferences, starts the
 * input triggers and the runtime loop, and then makes the tray and windows. Work that touches the
 * desktop goes through the replaceable functions in StartupSteps, while StartupSeam records the
 * name of each step entered. A failed step is logged and start-up goes on; without a database it
 * runs degraded. What must be stopped later travels in Bootstrapped, which stop_started takes
 * apart.
 */
#include "app/startup.h"

#include <boost/asio/post.hpp>
#include <fstream>
#include <iterator>
#include <utility>

#include "adapters/storage/preferences_store.h"
#include "adapters/storage/storage_name.h"
#include "app/autostart.h"
#include "app/bootstrap.h"
#include "app/bootstrap_database.h"
#include "app/commands/managed_states.h"
#include "app/commands/microphone_commands.h"
#include "app/commands/shortcut_commands.h"
#include "app/database_recovery.h"
#include "app/ducking_setup.h"
#include "app/app_icon.h"
#include "app/floating_windows.h"
#include "app/tray.h"
#include "app/tray_popup.h"
#include "app/window_chrome.h"
#include "app/runtime/loop/runtime_events.h"
#include "app/update_wake_timer.h"
#include "base/log.h"
#include "core/backend/backend_access.h"
#include "core/config/configs_folder.h"
#include "core/refine/dictionary_service.h"
#include "desktop/context/uia_context.h"
#include "desktop/delivery/clipboard.h"
#include "framework/deep_link.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "framework/process_plugin.h"
#include "framework/resource_table.h"

namespace voxella::app {
namespace {

constexpr std::string_view kMultiInstanceSwitch = "TARN_ALLOW_MULTI_INSTANCE";

constexpr std::string_view kMissingStepLine = "[startup] {}: not built yet, skipped";
constexpr std::string_view kDeepLinkFailedLine = "[deep-link] register_all 失败（installed 由 NSIS 注册，可忽略）: {}";
constexpr std::string_view kStartupTraceLine = "[telemetry] 启动 trace 已写入 (JSONL-only)";
constexpr std::string_view kSetupDoneLine = "[desktop] 应用 setup 完成，运行时已启动";
constexpr std::string_view kStartupTraceId = "startup";
constexpr std::string_view kStartupTaskId = "system";
constexpr std::string_view kStartupResult = "app_started";

constexpr std::string_view kLongPressFailedLine = "[bootstrap] send_long_press_action init failed: {}";
constexpr std::string_view kRouteLine = "[route] 固定分区：语音数据面线路={}（跟随构建区），跨区自动选线未启用";
constexpr std::string_view kStartedLine = "[bootstrap] 运行时循环已在后台启动";
constexpr std::string_view kStartedDegradedLine = "[bootstrap] 运行时循环已在后台启动（降级模式）";
constexpr std::string_view kKeyboardStartedLine = "[bootstrap] (实验) 低级键盘触发钩子已启动；默认热键机制仍在运行";
constexpr std::string_view kUpdaterUnavailableLine = "[updater] the updater is not available: {}";
constexpr std::string_view kUpdaterPluginName = "updater";
constexpr std::string_view kUpdatesFolder = "updates";
constexpr std::string_view kUpdaterEndpointSwitch = "VOXELLA_UPDATER_ENDPOINT";
constexpr std::string_view kUpdaterCaFileSwitch = "VOXELLA_UPDATER_CA_FILE";
constexpr std::string_view kUpdaterPublicKeySwitch = "VOXELLA_UPDATER_PUBKEY";
constexpr std::string_view kUpdaterThreadName = "voxella-update";
constexpr std::string_view kKeyboardFailedLine = "[bootstrap] ⚠ 低级键盘触发钩子启动失败: {}";

// The lines that differ between the two paths.
struct PathLines {
  // These are format patterns used through fmt::runtime, so the compiler does not check their
  // placeholders. hotkeys_fallback takes two arguments, the requested bindings and then those in
  // force; the other four take one. A pattern asking for more than it gets fails when the line is
  // written.
  std::string_view hotkeys_ok;
  std::string_view hotkeys_fallback;
  std::string_view hotkeys_failed;
  std::string_view mouse_failed;
  std::string_view watcher_failed;
};
// Both tables are filled by position, so a new field has to be added at the same place in each of
// them.
constexpr PathLines kNormalLines{
    "[bootstrap] 热键注册成功: {}",
    "[bootstrap] 热键 fallback: {} → {}",
    "[bootstrap] ⚠ 热键注册失败: {}",
    "[bootstrap] ⚠ 鼠标钩子启动失败: {}，使用禁用模式",
    "[bootstrap] ⚠ 自动词典键盘 hook 启动失败: {}，自动词典只能依赖 Bellwick send 触发",
};
constexpr PathLines kDegradedLines{
    "[bootstrap] 降级模式热键注册: {}",
    "[bootstrap] 降级模式热键 fallback: {} → {}",
    "[bootstrap] ⚠ 降级模式热键注册失败: {}",
    "[bootstrap] ⚠ 降级模式鼠标钩子启动失败: {}，使用禁用模式",
    "[bootstrap] ⚠ 降级模式自动词典键盘 hook 启动失败: {}",
};

// The line is built right away and owned by the returned function, so the step name need not
// outlive this call.
std::function<void()> stand_in(std::string_view step) {
  return [line = missing_step_line(step)] { base::log_line(line); };
}

// A one-byte cell inside the trigger's cells, kept alive by them.
template <class Cells>
std::shared_ptr<std::atomic<std::uint8_t>> mode_cell(const std::shared_ptr<Cells>& cells) {
  // The aliasing constructor shares ownership with the cells but points at their mode byte.
  // Whoever holds the result can still write the mode after the trigger itself is gone, without
  // touching freed memory.
  return std::shared_ptr<std::atomic<std::uint8_t>>(cells, &cells->mode);
}

// Steps 17 and 18: the shortcut manager with the stored long-press action and the stored
// shortcuts; a fallback's bindings replace the stored texts in the preference cache only.
std::shared_ptr<desktop::HotkeyManager> start_hotkeys(StartupSeam& seam, const BootstrapInputs& in,
                                                      const RuntimeBootstrap& runtime,
                                                      storage::PreferencesStore& preferences,
                                                      const model::Preferences& snapshot, const PathLines& lines) {
  seam.enter("init_hotkey_manager");
  framework::App& app = in.app;
  base::Runtime& async = in.async;
  // Both callbacks hold references, to the app for emitting events and to the async runtime for
  // starting tasks, so these two must outlive the manager.
  auto manager = desktop::init_hotkey_manager(
      in.shortcuts, runtime.sender,
      [&app](std::string_view event, base::json::Value payload) { return app.emit(event, std::move(payload)); },
      [&async](boost::asio::awaitable<void> task) { (void)async.spawn(std::move(task)); });
  // A long-press action that cannot be set is only logged; the shortcuts are still registered
  // below.
  if (auto set = manager->set_send_long_press_action(snapshot.send_long_press_action); !set) {
    base::log_linef(fmt::runtime(kLongPressFailedLine), set.error());
  }
  app.manage(manager);

  seam.enter("register_startup_hotkeys");
  const model::HotkeyBindings requested{snapshot.hotkey_main, snapshot.hotkey_send, snapshot.hotkey_undo};
  // There are three outcomes: an error means no bindings were reported in force, an equal value
  // means the request was granted as it stood, and a different value means a fallback was taken.
  auto in_force = seam.steps().register_startup_hotkeys(*manager, requested);
  if (!in_force) {
    base::log_linef(fmt::runtime(lines.hotkeys_failed), in_force.error());
  } else if (*in_force == requested) {
    base::log_linef(fmt::runtime(lines.hotkeys_ok), model::debug_text(requested));
  } else {
    // The caller's snapshot was copied earlier and keeps the requested texts. Code that needs the
    // shortcuts really in force has to ask the store or the manager, not the snapshot.
    preferences.update_cache_only("hotkey_main", in_force->main);
    preferences.update_cache_only("hotkey_send", in_force->send);
    preferences.update_cache_only("hotkey_undo", in_force->undo);
    base::log_linef(fmt::runtime(lines.hotkeys_fallback), model::debug_text(requested), model::debug_text(*in_force));
  }
  return manager;
}

// The setup hook's step 7: one narrowed trace line in the files-only telemetry folder.
void write_startup_trace(const storage::TelemetryService& telemetry) {
  model::PerfTrace trace;
  trace.trace_id = std::string(kStartupTraceId);
  trace.task_id = std::string(kStartupTaskId);
  trace.press_type = model::PressType::Short;
  trace.result = std::string(kStartupResult);
  // The trace passes through sanitize_perf_trace before it is appended, so the raw trace never
  // reaches the file.
  storage::append_perf_trace_jsonl(telemetry.folder(), storage::sanitize_perf_trace(trace));
  base::log_line(kStartupTraceLine);
}

}  // namespace

// For the step "tweak_main_window" this gives "[startup] tweak_main_window: not built yet,
// skipped".
std::string missing_step_line(std::string_view step) { return fmt::format(fmt::runtime(kMissingStepLine), step); }

void StartupSeam::enter(std::string_view step) {
  // The lock lets record() be called from another thread while start-up is still adding steps. The
  // name is copied into the list, so a temporary view is fine here.
  std::lock_guard lock(mutex_);
  record_.emplace_back(step);
}

std::vector<std::string> StartupSeam::record() const {
  // The copy is made while the lock is held, so the caller gets a finished list that later steps
  // do not change.
  std::lock_guard lock(mutex_);
  return record_;
}

// Binds each step to the real desktop. The ports are copied into the steps, but app, async and
// chrome are held by reference or pointer and must live as long as the steps can be called.
// Nothing runs here; the work happens when bootstrap_app or setup_app calls a step.
StartupSteps desktop_startup_steps(framework::App& app, base::Runtime& async, platform::os::OsPorts ports,
                                   platform::os::WindowChromePort* chrome, ProcessStart start) {
  StartupSteps steps;
  steps.apply_autostart_launch = [&app, arguments = std::move(start.arguments)] {
    apply_autostart_launch(app, arguments);
  };
  // This moves the schemes out of start, while the step above moved the arguments; the two members
  // are separate, so neither move empties the other.
  steps.register_deep_links = [ports, schemes = std::move(start.deep_link_schemes)] {
    return framework::register_all_deep_links(ports.registry, ports.processes, schemes);
  };
  steps.migrate_legacy_autostart = [ports] { migrate_legacy_autostart(ports.registry, ports.processes); };
  steps.upgrade_autostart_entry = [ports] { upgrade_autostart_entry(ports.registry, ports.processes); };
  // The async runtime comes from the caller of the step, not from the enclosing function. The
  // result is optional so that another set of steps can return no timer, which stop_started checks
  // for.
  steps.run_update_wake_timer = [&app](base::Runtime& async) {
    return std::optional<base::TaskHandle<void>>(async.spawn(run_update_wake_timer(app)));
  };
  steps.register_startup_hotkeys = [](desktop::HotkeyManager& manager, const model::HotkeyBindings& requested) {
    return manager.register_startup_hotkeys(requested);
  };
  steps.start_mouse_trigger = [ports](MouseTriggerStart start) {
    return desktop::start_mouse_trigger({ports.input, ports.windows}, std::move(start.sender),
                                        std::move(start.send_available), start.enabled, start.mode, start.middle_role,
                                        start.flag);
  };
  steps.start_auto_dict_keyboard_watcher = [ports](runtime::RuntimeSender sender) {
    return desktop::start_auto_dict_keyboard_watcher({ports.input, ports.windows}, std::move(sender), true);
  };
  steps.start_keyboard_input_trigger = [ports](KeyboardTriggerStart start) {
    return desktop::start_keyboard_input_trigger(
        {ports.input, ports.windows, ports.processes.get_current_process_id()}, std::move(start.sender), start.mode,
        std::move(start.bindings), start.flag);
  };
  // The right click toggles the popup once its page is ready; until then the native menu opens.
  steps.setup_tray = [&app, &async] {
    setup_tray(app, [&async](framework::App& a) { return toggle_tray_popup(a, async); });
  };
  steps.create_tray_popup = [&app] { create_tray_popup(app); };
  steps.create_capsule_window = [&app] { create_capsule_window(app); };
  steps.create_result_card_window = [&app] { create_result_card_window(app); };
  steps.create_agent_card_window = [&app] { create_agent_card_window(app); };
  // Without a chrome port the step is still filled, with a function that only logs. bootstrap_app
  // calls the steps without testing them, and calling an empty std::function would throw.
  if (chrome) {
    steps.tweak_main_window = [&app, ports, chrome] {
      // The icon file is looked up when the step runs, not when the steps are put together.
      tweak_main_window(app, ChromePorts{ports.windows, *chrome, app_icon_file()});
    };
  } else {
    steps.tweak_main_window = stand_in("tweak_main_window");
  }
  return steps;
}

bool multi_instance_allowed(const core::EnvLookup& env) {
  const std::optional<std::string> value = env(kMultiInstanceSwitch);
  // Only the exact text "1" counts; an unset variable, an empty one, "true" or "01" leaves the
  // single-instance rule on.
  return value && *value == "1";
}

// Builds the updater's settings from the packaged configuration, with overrides from the
// environment in builds that define VOXELLA_DEV_CONFIGS. Any error leaves the program without an
// updater, but register_plugins logs it and carries on.
base::Result<framework::UpdaterSettings> updater_settings(const core::EnvLookup& env, const UpdaterInputs& inputs) {
  const base::json::Value* plugin = nullptr;
  for (const auto& [name, value] : inputs.context.config.plugins) {
    // There is no break, so if the name occurs twice the last entry wins. The pointer refers into
    // the configuration, which stays put for the whole call.
    if (name == kUpdaterPluginName) plugin = &value;
  }
  const base::json::Value* endpoints = plugin ? plugin->find("endpoints") : nullptr;
  const base::json::Value* pubkey = plugin ? plugin->find("pubkey") : nullptr;
  // The tests go from outside in: front() is reached only for a non-empty array, and the values
  // are read as strings only after their type is known. Just the first endpoint is used, so
  // further ones are neither checked nor tried.
  if (!endpoints || !endpoints->is_array() || endpoints->as_array().empty() ||
      !endpoints->as_array().front().is_string() || !pubkey || !pubkey->is_string()) {
    return base::Err(std::string("the configuration names no release endpoint and key"));
  }
  framework::UpdaterSettings settings;
  settings.endpoint = endpoints->as_array().front().as_string();
  settings.public_key = pubkey->as_string();
  settings.current_version = inputs.context.package.version;
  settings.staging_folder = inputs.data_folder / std::string(storage::app_storage_name()) / std::string(kUpdatesFolder);
  // Stays empty in builds without the development switches, which then take the shared client
  // below.
  std::string extra_ca;
#if defined(VOXELLA_DEV_CONFIGS)
  if (auto endpoint = env(kUpdaterEndpointSwitch); endpoint && !endpoint->empty()) {
    if (!endpoint->starts_with("https://")) {
      return base::Err(fmt::format("{} must be an https address", kUpdaterEndpointSwitch));
    }
    settings.endpoint = *endpoint;
  }
  // Lets a test sign a package the program installs; the key must still parse when it is used.
  if (auto key = env(kUpdaterPublicKeySwitch); key && !key->empty()) settings.public_key = *key;
  if (auto ca_file = env(kUpdaterCaFileSwitch); ca_file && !ca_file->empty()) {
    std::ifstream in(*ca_file, std::ios::binary);
    // The iterators read the buffer directly and do not set the stream's end flag, so a full read
    // leaves the stream good. A file that could not be opened has its fail flag set and gives the
    // first error below; one that opens but holds nothing gives the second.
    extra_ca.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return base::Err(fmt::format("{} cannot be read", kUpdaterCaFileSwitch));
    // An empty result must not pass, because further down an empty extra_ca means no extra
    // certificate was asked for and selects the shared client.
    if (extra_ca.empty()) return base::Err(fmt::format("{} names an empty or missing file", kUpdaterCaFileSwitch));
  }
#else
  (void)env;
#endif
  if (extra_ca.empty()) {
    // The process's shared client, never destroyed: an empty owner keeps it so.
    settings.http = std::shared_ptr<core::HttpClient>(std::shared_ptr<core::HttpClient>{}, &core::shared_http_client());
    return settings;
  }
  // The extra root certificate goes into a client of its own, so the process's shared client keeps
  // its usual set of roots.
  core::HttpClientOptions options;
  options.extra_root_ca_pem = std::move(extra_ca);
  options.thread_name = std::string(kUpdaterThreadName);
  auto client = core::HttpClient::create(std::move(options));
  if (!client) return base::Err(client.error());
  settings.http = std::move(*client);
  return settings;
}

// Registers the plugins in a fixed order and records each slot. It has to run before
// bootstrap_app, which fetches the opener and the dialogs from the app's managed state.
void register_plugins(framework::App& app, const core::EnvLookup& env, platform::os::ShellPort& shell,
                      const std::optional<UpdaterInputs>& updater) {
  // The guard was taken in main; the slot keeps its place in the order.
  if (!multi_instance_allowed(env)) app.record_setup("single-instance");
  // The shortcut facility is created with no shortcuts; the hotkey manager attaches them.
  app.record_setup("global-shortcut");
  // One opener is shared by the managed state and the plugin, so page calls and the program's own
  // services use the same object.
  auto opener = std::make_shared<framework::Opener>(shell);
  app.manage(opener);
  framework::register_opener_plugin(app, opener);
  app.record_setup("opener");
  // The file dialogs: this desktop has no one to answer them, the test switch scripts them.
  app.manage(std::make_shared<framework::Dialogs>());
  app.record_setup("dialog");
  app.record_setup("deep-link");
  if (updater) {
    auto resources = framework::register_resources_plugin(app);
    if (auto settings = updater_settings(env, *updater)) {
      // The job runner keeps a bare pointer to the async runtime, so the runtime must outlive the
      // updater plugin. Its jobs go to the blocking pool, which keeps long downloads or file work
      // off the threads that run coroutines.
      base::Runtime* async = &updater->async;
      auto plugin = std::make_shared<framework::Updater>(
          std::move(*settings), updater->processes,
          [async](std::function<void()> job) { boost::asio::post(async->blocking_pool(), std::move(job)); });
      framework::register_updater_plugin(app, std::move(plugin), std::move(resources));
    } else {
      base::log_linef(fmt::runtime(kUpdaterUnavailableLine), settings.error());
    }
  }
  // The slot is recorded even when no updater was asked for or its settings failed, so the
  // recorded order does not depend on that.
  app.record_setup("updater");
  framework::register_process_plugin(app);
  app.record_setup("process");
}

// The setup hook's whole sequence. Each name is entered before its work starts, so if start-up
// hangs or throws, the last name in the record is the step it was in.
Bootstrapped setup_app(StartupSeam& seam, const BootstrapInputs& in) {
  seam.enter("apply_autostart_launch");
  seam.steps().apply_autostart_launch();

  seam.enter("manage_states");
  in.app.manage(std::make_shared<commands::ApprovedAttachments>());
  in.app.manage(std::make_shared<commands::TrayPopupState>());

  seam.enter("register_deep_links");
  // A failed registration is logged and start-up goes on.
  if (auto registered = seam.steps().register_deep_links(); !registered) {
    base::log_linef(fmt::runtime(kDeepLinkFailedLine), registered.error());
  }

  // Steps 4 and 5 write their own lines.
  seam.enter("locate_config_dirs");
  // The check's result is dropped, so it cannot stop start-up at this point.
  seam.enter("check_required_config_files");
  (void)core::run_startup_config_check(in.executable);

  seam.enter("new_jsonl_only_telemetry_service");
  // This service exists before the database is opened, so the start-up trace can be written even
  // if the database later fails.
  storage::SharedTelemetryService startup_telemetry = storage::new_jsonl_only_telemetry_service(host_local_app_data);
  seam.enter("write_startup_trace");
  write_startup_trace(*startup_telemetry);

  seam.enter("bootstrap_app");
  Bootstrapped started = bootstrap_app(seam, in, std::move(startup_telemetry));

  seam.enter("setup_done");
  base::log_line(kSetupDoneLine);
  return started;
}

// Builds everything the running program needs and always returns a Bootstrapped, degraded or not.
// The order carries dependencies: the channel comes before the triggers that send into it, the
// preferences before the shortcuts, the members of rt before they are copied into the services,
// and the managed services before the tray and the card windows.
Bootstrapped bootstrap_app(StartupSeam& seam, const BootstrapInputs& in,
                           storage::SharedTelemetryService startup_telemetry) {
  (void)startup_telemetry;  // kept alive until the bootstrap returns, used no further
  StartupSteps& steps = seam.steps();

  seam.enter("migrate_legacy_autostart");
  steps.migrate_legacy_autostart();
  seam.enter("upgrade_autostart_entry");
  steps.upgrade_autostart_entry();
  seam.enter("run_update_wake_timer");
  // Held in a local for now because out can only be made once the channel exists; it is moved in
  // below.
  std::optional<base::TaskHandle<void>> update_wake = steps.run_update_wake_timer(in.async);

  seam.enter("runtime_channel");
  auto [sender, receiver] = runtime::make_runtime_channel();
  Bootstrapped out{.runtime = RuntimeBootstrap{.sender = std::move(sender), .receiver = std::move(receiver)}};
  // A reference into out, so whatever the helpers below store in rt is part of the result.
  RuntimeBootstrap& rt = out.runtime;
  out.update_wake = std::move(update_wake);

  seam.enter("locate_config_dirs");
  const core::ConfigDirs dirs = core::locate_config_dirs(in.executable);
  // Loading reports its own steps through the callback, so the record holds names between this
  // step and the next that do not appear in this function.
  LoadedConfiguration configuration =
      load_configuration(dirs.configs, [&seam](std::string_view step) { seam.enter(step); });

  seam.enter("default_app_status");
  rt.app_status = runtime::default_app_status();

  seam.enter("open_database");
  DatabaseAttempt opened = attempt_app_database(host_local_app_data, dirs.configs);
  if (!opened.db) log_degraded_start(opened);
  storage::SharedDatabase database = opened.db;
  // Degraded means only that there is no database. The kind of failure decides what follows:
  // NotADatabase puts a notice with the file's path in rt, and Passing starts a recovery task near
  // the end.
  out.degraded = database == nullptr;
  if (opened.failure == DatabaseFailure::NotADatabase) {
    const std::string path = app_database_path().string();
    base::log_linef(fmt::runtime(kNotADatabaseLine), path);
    rt.storage_notice = runtime::StorageNotice{std::string(kDatabaseUnreadableCode),
                                               fmt::format(fmt::runtime(kDatabaseUnreadableMessage), path)};
  }
  const PathLines& lines = out.degraded ? kDegradedLines : kNormalLines;

  seam.enter("new_telemetry_service");
  start_telemetry_and_history(rt, database, configuration);
  std::shared_ptr<core::UserDictionaryService> user_dictionary;
  // Without a database user_dictionary stays null and is handed on as null to the services and the
  // runtime, and the two step names are missing from the record.
  if (database) {
    seam.enter("history_service");  // made with the telemetry, over the same database
    seam.enter("user_dictionary_service");
    user_dictionary = start_user_dictionary(database, configuration.dictionary, core::shared_dictionary());
  }

  seam.enter("preferences");
  const std::shared_ptr<storage::PreferencesStore> preferences = storage::start_preferences_store(database);
  // One copy feeds the region, the shortcuts and the triggers, so they all start from the same
  // values even though start_hotkeys may change the cache in between.
  const model::Preferences snapshot = preferences->preferences_snapshot();
  core::backend_access().resolve_region_endpoint(snapshot.region);

  std::shared_ptr<desktop::HotkeyManager> hotkeys = start_hotkeys(seam, in, rt, *preferences, snapshot, lines);

  seam.enter("shared_cells");
  // The mouse and keyboard triggers below copy the capture flag and the post-insert window out of
  // rt, so both must be in place once this returns.
  create_shared_cells(rt, preferences, in.ports);
  // What a crashed run left muted is given back before anything can duck again.
  desktop::AudioDuckingServices ducking = ducking_services(in.ports, host_local_app_data());
  recover_ducked_audio_at_startup(in.async, ducking);
  // Gets one entry for each trigger that really started, so it can hold none, one or two. With the
  // mouse hook running and the keyboard trigger switched off it holds one.
  std::vector<std::shared_ptr<std::atomic<std::uint8_t>>> mode_cells;

  seam.enter("start_mouse_trigger");
  MouseTriggerStart mouse_start{rt.sender, nullptr, snapshot.mouse_buttons_enabled, snapshot.voice_trigger_mode,
                                snapshot.mouse_middle_role, rt.capture_flag};
  // The callback keeps its own copy of the window pointer. Capturing rt by reference would leave
  // it pointing into a local of this function after the return.
  mouse_start.send_available = [window = rt.post_insert_window](const model::FocusSnapshot& front) {
    return window->send_action_available(front);
  };
  std::unique_ptr<desktop::MouseTrigger> mouse;
  if (auto started_mouse = steps.start_mouse_trigger(std::move(mouse_start)); started_mouse) {
    mouse = std::move(*started_mouse);
    mode_cells.push_back(mode_cell(mouse->cells()));
  } else {
    base::log_linef(fmt::runtime(lines.mouse_failed), started_mouse.error());
    // A disabled trigger takes the place of the one that failed, so the services still get a
    // trigger object. It adds no mode cell, as there is no running hook to tell about a mode
    // change.
    mouse = desktop::run_mouse_trigger_disabled(in.ports.input);
  }

  seam.enter("start_auto_dict_keyboard_watcher");
  if (auto watcher = steps.start_auto_dict_keyboard_watcher(rt.sender); watcher) {
    out.edit_watcher = std::move(*watcher);
  } else {
    // The watcher in out stays empty after a failure, and resetting an empty one in stop_started
    // does nothing.
    base::log_linef(fmt::runtime(lines.watcher_failed), watcher.error());
  }

  // The experimental trigger depends on the environment, and its step name is recorded only when
  // it is switched on. It runs beside the registered shortcuts and does not replace them.
  if (desktop::keyboard_trigger_enabled(in.env)) {
    seam.enter("start_keyboard_input_trigger");
    auto keyboard = steps.start_keyboard_input_trigger(
        {rt.sender, snapshot.voice_trigger_mode, snapshot.input_bindings, rt.capture_flag});
    if (keyboard) {
      out.keyboard_trigger = std::move(*keyboard);
      mode_cells.push_back(mode_cell(out.keyboard_trigger->cells()));
      base::log_line(kKeyboardStartedLine);
    } else {
      base::log_linef(fmt::runtime(kKeyboardFailedLine), keyboard.error());
    }
  }

  seam.enter("task_lists");
  create_task_lists(rt, in.app);
  seam.enter("bootstrap_api_base_url");
  std::string base_url = bootstrap_api_base_url();
  // Three states matter: no value means there was no database to seed from, otherwise the value is
  // what seed_rollout returned. Seeding ends before the refresh task is spawned, so the two do not
  // run at the same time.
  std::optional<bool> seed;
  if (database) {
    seam.enter("seed_rollout");
    seed = seed_rollout(rt, database);
  }
  seam.enter("refresh_remote_config");
  spawn_rollout_refresh(rt, in.async, database, std::move(base_url), seed);

  seam.enter("route_line");
  base::log_linef(fmt::runtime(kRouteLine),
                  core::backend_access().build_region() == core::ProxyRegion::Cn ? "cn" : "intl");

  seam.enter("mic_probe");
  create_mic_probe(rt, in.app);

  seam.enter("manage_app_services");
  // The services copy members out of rt one by one, so each has to be set before this block;
  // replacing a pointer in rt afterwards would not reach them.
  auto services = std::make_shared<commands::AppServices>(rt.sender);
  services->voice_trigger_mode_cells = std::move(mode_cells);
  services->telemetry = rt.telemetry;
  services->app_status = rt.app_status;
  services->preferences = preferences;
  services->hotkey_manager = hotkeys;
  services->credential_lock = rt.credential_lock;
  services->credentials = rt.credential_store;
  // The trigger's only owner moves behind a shared mutex here. Commands and stop_started reach it
  // through the same lock, and a reset there leaves an empty pointer inside, so users must check
  // for null after locking.
  services->mouse_trigger = std::make_shared<base::Mutex<std::unique_ptr<desktop::MouseTrigger>>>(std::move(mouse));
  services->help_me_do = rt.help_me_do_tasks;
  services->result_center = rt.result_center;
  services->mic_probe = rt.mic_probe;
  services->audio_ducking_handle = rt.ducking;
  services->rollout_config = rt.rollout;
  services->history = rt.history;
  services->user_dictionary = user_dictionary;
  // Without a keyboard trigger these two members keep their defaults, so users have to allow for
  // that. The suspended flag is an aliasing pointer like the mode cells and keeps the whole block
  // of cells alive.
  if (out.keyboard_trigger) {
    const auto& cells = out.keyboard_trigger->cells();
    services->keyboard_slot_map = cells;
    services->keyboard_trigger_suspended = std::shared_ptr<std::atomic<bool>>(cells, &cells->suspended);
  }
  // The clipboard functions hold the port's address, as the process and work-area members below do
  // with theirs, so the ports must outlive the services.
  services->set_clipboard_text = [clipboard = &in.ports.clipboard](std::string_view text) {
    return desktop::set_clipboard_text(*clipboard, text);
  };
  services->get_clipboard_text = [clipboard = &in.ports.clipboard] { return desktop::get_clipboard_text(*clipboard); };
  services->autostart = commands::AutostartOps{
      [ports = in.ports] { return autostart_enabled(ports.registry); },
      [ports = in.ports] { return enable_autostart(ports.registry, ports.processes); },
      [ports = in.ports] { return disable_autostart(ports.registry); },
  };
  services->artifacts = std::make_shared<core::ArtifactHost>(
      core::ArtifactHost{in.ports.known_folders, in.ports.processes, core::process_env()});
  services->opener = in.app.try_state<framework::Opener>();
  services->dialogs = in.app.try_state<framework::Dialogs>();
  services->audio_host = rt.audio_host;
  services->processes = &in.ports.processes;
  services->foreground_work_area = [&windows = in.ports.windows] { return foreground_work_area(windows); };
  // Managed first, so the page handlers attached next and the windows made later find the services
  // already in the app.
  in.app.manage(services);
  commands::stop_probes_with_their_pages(in.app, services);
  commands::resume_triggers_on_page_loss(in.app, in.async, services);
  // A second owner for stop_started, which needs the services to reach the mouse trigger.
  out.services = services;

  seam.enter("read_ultra_short_bypass");
  log_ultra_short_bypass();

  seam.enter("run_loop");
  // ducking and user_dictionary are moved away here and must not be used below; the services took
  // their own copy of the dictionary earlier.
  spawn_runtime(rt, in.async, in.app, configuration, preferences, in.ports, std::move(ducking),
                std::move(user_dictionary), desktop::pause_on_project_clock);

  // Only a passing failure is retried in the background. It works on the services and runtime
  // already handed out, and out.degraded stays true for this start even if the database opens
  // later.
  if (opened.failure == DatabaseFailure::Passing) {
    seam.enter("database_recovery");
    out.database_recovery = in.async.spawn(
        recover_database(in.async, database_recovery(in.async, dirs.configs, configuration.dictionary, rt, services),
                         base::Clock::now()));
  }

  // The degraded final line comes before the surfaces, the normal one after them.
  if (out.degraded) {
    seam.enter("final_line");
    base::log_line(kStartedDegradedLine);
  }
  // The surfaces are made after the services are managed and the loop is spawned, so whatever a
  // new window or the tray asks for first has something to answer it.
  seam.enter("setup_tray");
  steps.setup_tray();
  seam.enter("create_tray_popup");
  steps.create_tray_popup();
  seam.enter("create_capsule_window");
  steps.create_capsule_window();
  seam.enter("create_result_card_window");
  steps.create_result_card_window();
  seam.enter("create_agent_card_window");
  steps.create_agent_card_window();
  seam.enter("tweak_main_window");
  steps.tweak_main_window();
  if (!out.degraded) {
    seam.enter("final_line");
    base::log_line(kStartedLine);
  }
  return out;
}

// Stops in the reverse sense of start-up: first the background tasks, then the sources of input,
// then the sound and reads, and the runtime's tasks last. With the triggers gone first, no new
// press can reach a loop that is being stopped. Handles and triggers that were never started are
// skipped or reset as empty.
void stop_started(Bootstrapped& started) {
  if (started.update_wake) started.update_wake->abort();
  if (started.database_recovery) started.database_recovery->abort();
  started.keyboard_trigger.reset();  // posts WM_QUIT and joins, while the desktop's ports still exist
  started.edit_watcher.reset();
  // The trigger is destroyed in place under its lock, because others may still hold the services.
  // A poisoned lock is taken anyway, since the hook has to go even if an earlier holder failed.
  if (started.services && started.services->mouse_trigger) started.services->mouse_trigger->lock_ignoring_poison()->reset();
  // Gives back muted sound before the runtime's tasks are stopped.
  restore_ducked_audio_at_exit(started.runtime.ducking);
  desktop::uia_read_permits()->close();  // reads from here on skip at once
  stop_runtime_tasks(started.runtime);
}

}  // namespace voxella::app
