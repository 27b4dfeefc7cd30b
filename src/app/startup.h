#pragma once
// Start-up in its fixed order: the plugins of the process entry, the setup hook and the bootstrap
// on its normal or degraded path. Every step runs through one seam that records its name, so the
// order can be read back; the steps owned by neighbouring services are the seam's swappable
// functions: the real operation where one is built, else a stand-in that writes which step is
// missing and gives a disabled handle. Tests swap in fakes that succeed, fail or fall back.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/bootstrap_runtime.h"
#include "app/commands/app_services.h"
#include "base/result.h"
#include "base/runtime/runtime.h"
#include "core/env_lookup.h"
#include "desktop/audio/audio_ducking.h"
#include "desktop/input/edit_watcher.h"
#include "desktop/input/hotkey_manager.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/input/mouse_trigger.h"
#include "framework/app.h"
#include "framework/updater.h"
#include "main/application_context.h"
#include "model/hotkey_bindings.h"
#include "platform/os/os_ports.h"
#include "platform/os/window_chrome_port.h"

namespace voxella::app {

// What step 20 starts the mouse trigger with.
struct MouseTriggerStart {
  runtime::RuntimeSender sender;
  desktop::SendActionAvailable send_available;
  bool enabled = false;
  model::VoiceTriggerMode mode{};
  model::MouseMiddleRole middle_role{};
  runtime::CaptureStateFlag flag;
};

// What step 22 starts the keyboard trigger with.
struct KeyboardTriggerStart {
  runtime::RuntimeSender sender;
  model::VoiceTriggerMode mode{};
  model::InputBindings bindings;
  runtime::CaptureStateFlag flag;
};

// The swappable steps.
struct StartupSteps {
  // Setup hook, steps 1 and 3.
  std::function<void()> apply_autostart_launch;
  std::function<base::Result<void>()> register_deep_links;
  // Bootstrap, steps 1 to 3.
  std::function<void()> migrate_legacy_autostart;
  std::function<void()> upgrade_autostart_entry;
  // Spawns the endless wake task on the async runtime; its handle is stopped with the rest.
  std::function<std::optional<base::TaskHandle<void>>(base::Runtime&)> run_update_wake_timer;
  // Step 18: the bindings in force (the requested ones, or the manager's fallback), or why none.
  std::function<base::Result<model::HotkeyBindings>(desktop::HotkeyManager&, const model::HotkeyBindings&)>
      register_startup_hotkeys;
  // Steps 20 to 22.
  std::function<base::Result<std::unique_ptr<desktop::MouseTrigger>>(MouseTriggerStart)> start_mouse_trigger;
  std::function<base::Result<std::unique_ptr<desktop::AutoDictKeyboardWatcher>>(runtime::RuntimeSender)>
      start_auto_dict_keyboard_watcher;
  std::function<base::Result<std::unique_ptr<desktop::KeyboardInputTrigger>>(KeyboardTriggerStart)>
      start_keyboard_input_trigger;
  // Step 32, in this order.
  std::function<void()> setup_tray;
  std::function<void()> create_tray_popup;
  std::function<void()> create_capsule_window;
  std::function<void()> create_result_card_window;
  std::function<void()> create_agent_card_window;
  std::function<void()> tweak_main_window;
};

// What the process was started with, for the steps that read it.
struct ProcessStart {
  // The command-line arguments after the program path.
  std::vector<std::string> arguments;
  // The URL schemes of the deep-link settings, registered with the system.
  std::vector<std::string> deep_link_schemes;
};

// The program's steps over the build's ports: the login launch and its repairs, the deep-link
// registration, the triggers, the shortcuts, the tray and its popup (whose handshake watchdogs run
// on `async`), the floating windows and, where the build has a chrome port, the main window's
// chrome are real; the rest are stand-ins.
StartupSteps desktop_startup_steps(framework::App& app, base::Runtime& async, platform::os::OsPorts ports,
                                   platform::os::WindowChromePort* chrome, ProcessStart start = {});

// The line a stand-in writes for a step that is not built.
std::string missing_step_line(std::string_view step);

// The seam: holds the steps and records every step's name as it begins.
class StartupSeam {
 public:
  explicit StartupSeam(StartupSteps steps) : steps_(std::move(steps)) {}

  StartupSteps& steps() { return steps_; }
  void enter(std::string_view step);
  std::vector<std::string> record() const;

 private:
  StartupSteps steps_;
  mutable std::mutex mutex_;
  std::vector<std::string> record_;
};

// What the updater plugin is built from.
struct UpdaterInputs {
  const main::ApplicationContext& context;  // the endpoint, the key and the package version
  platform::os::ProcessPort& processes;     // starts the verified installer
  base::Runtime& async;                     // its blocking pool verifies packages
  std::filesystem::path data_folder;        // the staging folder is made inside it
};

// The updater's settings: the context's endpoint and key, staging in <data>/updates. Development
// builds only take VOXELLA_UPDATER_ENDPOINT (https), VOXELLA_UPDATER_CA_FILE (a PEM file
// trusted beside the system's store) and VOXELLA_UPDATER_PUBKEY (base64 of a minisign public-key
// file) from `env`, for tests against a local server with a package they signed.
base::Result<framework::UpdaterSettings> updater_settings(const core::EnvLookup& env, const UpdaterInputs& inputs);

// Process entry, before the setup hook: the plugins in their order, each noted on `app`. The
// single-instance slot comes first unless TARN_ALLOW_MULTI_INSTANCE is exactly "1" (the guard
// itself is taken first thing in main); the updater (with the resource table its releases live
// in) and the process plugin's commands are registered here. Without `updater` the updater's
// slot is only noted.
void register_plugins(framework::App& app, const core::EnvLookup& env, platform::os::ShellPort& shell,
                      const std::optional<UpdaterInputs>& updater = std::nullopt);

// TARN_ALLOW_MULTI_INSTANCE exactly "1".
bool multi_instance_allowed(const core::EnvLookup& env);

// What the bootstrap is given.
struct BootstrapInputs {
  framework::App& app;
  base::Runtime& async;
  platform::os::OsPorts ports;
  desktop::GlobalShortcutFacility& shortcuts;
  // Where the configs folder is looked for from (the running executable).
  std::optional<std::filesystem::path> executable;
  core::EnvLookup env = core::process_env();
};

// What start-up leaves running for the rest of the process.
struct Bootstrapped {
  RuntimeBootstrap runtime;
  bool degraded = false;
  std::shared_ptr<commands::AppServices> services = nullptr;
  std::unique_ptr<desktop::KeyboardInputTrigger> keyboard_trigger = nullptr;
  std::unique_ptr<desktop::AutoDictKeyboardWatcher> edit_watcher = nullptr;
  std::optional<base::TaskHandle<void>> update_wake = std::nullopt;
  // The retry of app.db after a degraded start whose cause can pass.
  std::optional<base::TaskHandle<void>> database_recovery = std::nullopt;
};

// The setup hook: steps 1 to 9, the bootstrap among them. Never fails: every failure is a line.
Bootstrapped setup_app(StartupSeam& seam, const BootstrapInputs& inputs);

// The bootstrap, on the path app.db allows. `startup_telemetry` is the setup hook's files-only
// service, kept until it returns.
Bootstrapped bootstrap_app(StartupSeam& seam, const BootstrapInputs& inputs,
                           storage::SharedTelemetryService startup_telemetry);

// Stops what start-up started, hooks first, then the runtime's tasks; before the runtime shuts
// down and while the ports still exist.
void stop_started(Bootstrapped& started);

}  // namespace voxella::app
