#pragma once
// AppServices: the managed state the bootstrap registers once, before the runtime loop starts, and
// hands to the commands that declare the `services` input, the tray and the quit path. Every
// member is filled from what start-up built; the optional ones are empty on the degraded path or
// without a keyboard trigger.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/credential_store.h"
#include "adapters/storage/history_jobs.h"
#include "adapters/storage/preferences_store.h"
#include "adapters/storage/telemetry_service.h"
#include "app/runtime/delivery/result_center.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_state.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "app/window_chrome.h"
#include "base/runtime/async_mutex.h"
#include "base/sync.h"
#include "core/backend/rollout_config.h"
#include "core/assistant/agent_artifacts.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/refine/user_dictionary_service.h"
#include "desktop/audio/mic_probe.h"
#include "desktop/input/hotkey_manager.h"
#include "desktop/input/keyboard_trigger.h"
#include "desktop/input/mouse_trigger.h"
#include "framework/app.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "platform/os/audio_host_port.h"
#include "platform/os/process_port.h"

namespace voxella::app::commands {

// The launch-at-login operations, blocking registry calls run on the blocking pool.
struct AutostartOps {
  std::function<bool()> enabled;
  std::function<base::Result<void>()> enable;
  std::function<base::Result<void>()> disable;
};

// The window whose page started the running microphone probe; the probe ends when that window
// hides or its page goes, so a page that crashed or reloaded never leaves the microphone open.
struct MicProbeOwner {
  std::mutex mutex;  // held across a start or a stop and the owner's change, so they pair up
  std::optional<framework::PageRef> window;
};

// A service start-up may only build later (the database's, when app.db opens after a degraded
// start): filled and read under its lock, each reader taking its own handle.
template <class T>
class ServiceSlot {
 public:
  ServiceSlot& operator=(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
    return *this;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return service_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> service_;
};

struct AppServices {
  explicit AppServices(runtime::RuntimeSender sender) : runtime_sender(std::move(sender)) {}

  // The runtime channel's sending half; the hand-off commands put their one command here.
  runtime::RuntimeSender runtime_sender;
  std::shared_ptr<storage::PreferencesStore> preferences;
  runtime::SharedAppStatus app_status;
  ServiceSlot<storage::HistoryService> history;  // empty in degraded mode until app.db comes back
  std::shared_ptr<runtime::ResultCenter> result_center;
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do;
  ServiceSlot<core::UserDictionaryService> user_dictionary;  // as `history`
  // Replaces the desktop clipboard with a text; false when it could not be written. A blocking
  // call, run on the blocking pool.
  std::function<bool(std::string_view text)> set_clipboard_text;
  // The clipboard's text up to its first NUL, or nothing (busy, no text, not lockable). Blocking.
  std::function<std::optional<std::string>()> get_clipboard_text;
  AutostartOps autostart;
  // The desktop the artifact commands print and look files up through.
  std::shared_ptr<core::ArtifactHost> artifacts;
  // The framework's file dialogs and the shell's open, reveal and downloaded-file mark.
  std::shared_ptr<framework::Dialogs> dialogs;
  std::shared_ptr<framework::Opener> opener;
  // The microphone level probe over the capture's audio host; its state is behind its own mutex.
  std::shared_ptr<desktop::MicProbe> mic_probe;
  std::shared_ptr<MicProbeOwner> mic_probe_owner = std::make_shared<MicProbeOwner>();
  // The capture's audio host, for the device list and the default device's information.
  std::shared_ptr<platform::os::AudioHostPort> audio_host;
  // The work area of the monitor under the foreground window, where the floating cards go; none
  // when the desktop cannot tell.
  std::function<std::optional<MonitorWorkArea>()> foreground_work_area;
  // Starts the system's own programs (the sound settings).
  platform::os::ProcessPort* processes = nullptr;
  // Taken only by the credential commands, in arrival order; it guards no data of its own.
  std::shared_ptr<base::AsyncMutex> credential_lock = std::make_shared<base::AsyncMutex>();
  // The user's credential manager; the credential commands call it only under credential_lock.
  std::shared_ptr<storage::CredentialStore> credentials;

  // One mode cell per running trigger (mouse first, then keyboard); a mode change writes each.
  std::vector<std::shared_ptr<std::atomic<std::uint8_t>>> voice_trigger_mode_cells;
  storage::SharedTelemetryService telemetry;
  std::shared_ptr<desktop::HotkeyManager> hotkey_manager;
  // The started mouse trigger, or its disabled handle when the hook could not start.
  std::shared_ptr<base::Mutex<std::unique_ptr<desktop::MouseTrigger>>> mouse_trigger;
  runtime::DuckingSlot audio_ducking_handle;  // the quit path waits for it
  std::shared_ptr<core::RolloutConfigLock> rollout_config;
  // The running keyboard trigger's live bindings slot and suspended flag; absent without one.
  std::shared_ptr<desktop::KeyboardTriggerCells> keyboard_slot_map;
  std::shared_ptr<std::atomic<bool>> keyboard_trigger_suspended;
  // Taken by the shortcut commands for their whole work, in arrival order: two commits at once
  // would each read the other's shortcut as the one to roll back to.
  std::shared_ptr<base::AsyncMutex> shortcut_lock = std::make_shared<base::AsyncMutex>();
  // The pages that suspended the triggers and have not resumed them; under shortcut_lock.
  std::shared_ptr<std::set<framework::PageRef>> trigger_suspenders = std::make_shared<std::set<framework::PageRef>>();
};

}  // namespace voxella::app::commands
