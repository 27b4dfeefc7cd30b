#pragma once
// The runtime's steps of start-up, on both paths: telemetry over the database or files only, the
// shared cells of the triggers and the runtime, the task lists, the remote rollout setting seeded
// from its cached row (normal path only) and refreshed in the background, the ultra-short switch
// line, and the runtime state (with the history service when app.db opened, without one
// otherwise) whose command loop is spawned on the async runtime.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adapters/storage/credential_store.h"
#include "adapters/storage/database_manager.h"
#include "adapters/storage/history_store.h"
#include "adapters/storage/preferences_store.h"
#include "adapters/storage/telemetry_service.h"
#include "app/bootstrap.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/runtime/runtime.h"
#include "core/backend/rollout_config.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/refine/user_dictionary_service.h"
#include "app/runtime/delivery/post_insert_window.h"
#include "app/runtime/delivery/result_center.h"
#include "framework/app.h"
#include "platform/os/audio_host_port.h"
#include "platform/os/os_ports.h"
#include "desktop/audio/mic_probe.h"
#include "desktop/audio/audio_ducking.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app {

// What the runtime steps hand on to the rest of start-up and keep alive for the process.
struct RuntimeBootstrap {
  runtime::RuntimeSender sender;  // clones go to the triggers and the command layer
  // The receiving end, until the runtime state takes it.
  std::optional<runtime::RuntimeReceiver> receiver{};
  storage::SharedTelemetryService telemetry = nullptr;
  storage::SharedHistoryService history = nullptr;  // none on the degraded path
  runtime::DuckingSlot ducking = nullptr;  // shared with the quit path
  runtime::SharedAppStatus app_status = nullptr;
  std::shared_ptr<core::RolloutConfigLock> rollout = nullptr;
  std::optional<base::TaskHandle<void>> loop{};
  std::optional<base::TaskHandle<void>> refresh{};  // the /config refresh
  // The one HelpMeDo task list, shared by the runtime and the commands.
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do_tasks = nullptr;
  // The recent results, the runtime's own list the commands read.
  std::shared_ptr<runtime::ResultCenter> result_center = nullptr;
  runtime::CaptureStateFlag capture_flag{};  // written by the loop, read by the trigger hooks
  // The microphone level probe, over the recordings' audio host; held by the commands' services.
  std::shared_ptr<desktop::MicProbe> mic_probe = nullptr;
  // The host the recordings capture through (the file-fed one under the test switch).
  std::shared_ptr<platform::os::AudioHostPort> audio_host = nullptr;
  // The runtime's last insertion; the mouse trigger's send button asks it.
  std::shared_ptr<runtime::PostInsertActionWindow> post_insert_window = nullptr;
  // The one credential-store lock, taken by the runtime's key read and by the credential commands.
  runtime::CredentialAccess credential_lock = nullptr;
  // The credential store the runtime's key read uses; the credential commands share it.
  std::shared_ptr<storage::CredentialStore> credential_store = nullptr;
  // Where the database's history and dictionary writer reach the loop when app.db opens late.
  std::shared_ptr<runtime::LateStorageSlot> late_storage = std::make_shared<runtime::LateStorageSlot>();
  // An error_notice the loop sends once, after the first finished task (the capsule is on screen
  // then); set by start-up before the loop starts.
  std::optional<runtime::StorageNotice> storage_notice{};
};

// Aborts and joins the loop and the refresh task, so neither outlives the runtime: the loop's
// frame owns the state that owns the channel waiting on it, and the refresh's HTTP thread would
// post into a destroyed strand. Call before shutting the runtime down; never on one of its threads.
void stop_runtime_tasks(RuntimeBootstrap& started);

// The runtime's steps, called by the bootstrap in this order between its other steps. `database`
// null is the degraded path.

// Telemetry over the database, or files only without one, holding the error-code table (which
// moves out of `configuration`); then the history service over the database (none without).
void start_telemetry_and_history(RuntimeBootstrap& out, const storage::SharedDatabase& database,
                                 LoadedConfiguration& configuration);

// The state the triggers, the runtime and the commands share: the credential lock with the
// credential store it guards, the empty ducking slot, the post-insert window (over `preferences`)
// and the capture flag.
void create_shared_cells(RuntimeBootstrap& out, std::shared_ptr<storage::PreferencesStore> preferences,
                         platform::os::OsPorts os);

// The empty HelpMeDo task list (broadcasting through `app`), the empty result list and the
// rollout setting holding false.
void create_task_lists(RuntimeBootstrap& out, framework::App& app);

// The base address of the /config refresh (PROXY_URL when set, else the build region's).
std::string bootstrap_api_base_url();
// Seeds the rollout setting from its cached row; nothing on the degraded path.
std::optional<bool> seed_rollout(RuntimeBootstrap& out, const storage::SharedDatabase& database);
// Spawns the /config refresh, which caches what it fetches only with a database.
void spawn_rollout_refresh(RuntimeBootstrap& out, base::Runtime& async, const storage::SharedDatabase& database,
                           std::string base_url, std::optional<bool> seed);

// The microphone probe over the recordings' audio host.
void create_mic_probe(RuntimeBootstrap& out, framework::App& app);

// Writes the ultra-short switch line.
void log_ultra_short_bypass();

// Builds the runtime state from what the steps above made and spawns the command loop. `os` is
// the build's port bundle, which must outlive the runtime (the desktop context reads the clipboard
// through it). `ducking`: what the runtime's deferred ducking mutes through (none: the stand-in
// that mutes nothing). `user_dictionary`: where automatic learning writes (none without a
// database). `paste_pause`: how the paste waits for the target to take the keys.
void spawn_runtime(RuntimeBootstrap& out, base::Runtime& async, framework::App& app,
                   const LoadedConfiguration& configuration, std::shared_ptr<storage::PreferencesStore> preferences,
                   platform::os::OsPorts os, std::optional<desktop::AudioDuckingServices> ducking,
                   std::shared_ptr<core::UserDictionaryService> user_dictionary, desktop::Pause paste_pause);

// Every runtime step above in their order, for suites that need a running loop without the rest
// of start-up. The channel's receiving end moves into the runtime state.
RuntimeBootstrap bootstrap_runtime(base::Runtime& async, framework::App& app, storage::SharedDatabase database,
                                   LoadedConfiguration& configuration,
                                   std::shared_ptr<storage::PreferencesStore> preferences,
                                   std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel,
                                   platform::os::OsPorts os,
                                   std::optional<desktop::AudioDuckingServices> ducking = std::nullopt,
                                   std::shared_ptr<core::UserDictionaryService> user_dictionary = nullptr,
                                   desktop::Pause paste_pause = desktop::pause_on_project_clock);

}  // namespace voxella::app
