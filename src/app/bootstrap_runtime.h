#pragma once
// The runtime step of start-up, on both paths: telemetry over the database or files only, the
// runtime channel's receiving end and a sender clone in a RuntimeState (built with the history
// service when app.db opened, without one otherwise), the ultra-short switch line, the command
// loop spawned on the async runtime, and the remote rollout setting seeded from its cached row
// (normal path only) and refreshed in the background.

#include <memory>
#include <optional>
#include <utility>

#include "adapters/storage/credential_store.h"
#include "adapters/storage/database_manager.h"
#include "adapters/storage/preferences_store.h"
#include "app/bootstrap.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/runtime/runtime.h"
#include "core/backend/rollout_config.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/refine/user_dictionary_service.h"
#include "app/runtime/delivery/post_insert_window.h"
#include "framework/app.h"
#include "platform/os/audio_host_port.h"
#include "platform/os/os_ports.h"
#include "desktop/audio/mic_probe.h"
#include "desktop/audio/audio_ducking.h"
#include "desktop/delivery/text_injector.h"

namespace voxella::app {

// What the runtime step hands on to the rest of start-up and keeps alive for the process.
struct RuntimeBootstrap {
  runtime::RuntimeSender sender;  // clones go to the triggers and the command layer
  runtime::DuckingSlot ducking;   // shared with the quit path
  runtime::SharedAppStatus app_status;
  std::shared_ptr<core::RolloutConfigLock> rollout;
  std::optional<base::TaskHandle<void>> loop;
  std::optional<base::TaskHandle<void>> refresh;  // the /config refresh
  // The one HelpMeDo task list, shared by the runtime and the commands.
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do_tasks = nullptr;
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
};

// Aborts and joins the loop and the refresh task, so neither outlives the runtime: the loop's
// frame owns the state that owns the channel waiting on it, and the refresh's HTTP thread would
// post into a destroyed strand. Call before shutting the runtime down; never on one of its threads.
void stop_runtime_tasks(RuntimeBootstrap& started);

// Runs the runtime step. `database` null is the degraded path. `os` is the build's port bundle,
// which must outlive the runtime (the desktop context reads the clipboard through it). The channel is created by the
// caller at the start of the bootstrap; its receiving end moves into the runtime state here.
// `ducking`: what the runtime's deferred ducking mutes through (none: the stand-in that mutes
// nothing). `user_dictionary`: where automatic learning writes (none without a database).
// `paste_pause`: how the paste waits for the target to take the keys (tests that time or repeat
// whole dictations wait nothing).
RuntimeBootstrap bootstrap_runtime(base::Runtime& async, framework::App& app, storage::SharedDatabase database,
                                   LoadedConfiguration& configuration,
                                   std::shared_ptr<storage::PreferencesStore> preferences,
                                   std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel,
                                   platform::os::OsPorts os,
                                   std::optional<desktop::AudioDuckingServices> ducking = std::nullopt,
                                   std::shared_ptr<core::UserDictionaryService> user_dictionary = nullptr,
                                   desktop::Pause paste_pause = desktop::pause_on_project_clock);

}  // namespace voxella::app
