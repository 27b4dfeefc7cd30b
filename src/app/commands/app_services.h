#pragma once
// AppServices: the managed state the shell registers at start-up and hands to the commands that
// declare the `services` input. Members that a service's own start-up has not built yet stay
// empty; the commands that need one answer without it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/storage/credential_store.h"
#include "adapters/storage/history_jobs.h"
#include "adapters/storage/preferences_store.h"
#include "app/runtime/delivery/result_center.h"
#include "app/runtime/loop/app_status.h"
#include "app/runtime/loop/runtime_vocabulary.h"
#include "base/runtime/async_mutex.h"
#include "core/assistant/agent_artifacts.h"
#include "core/assistant/help_me_do_task_manager.h"
#include "core/refine/user_dictionary_service.h"
#include "desktop/audio/mic_probe.h"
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

struct AppServices {
  explicit AppServices(runtime::RuntimeSender sender) : runtime_sender(std::move(sender)) {}

  // The runtime channel's sending half; the hand-off commands put their one command here.
  runtime::RuntimeSender runtime_sender;
  std::shared_ptr<storage::PreferencesStore> preferences;
  runtime::SharedAppStatus app_status;
  std::shared_ptr<storage::HistoryService> history;  // absent in degraded mode
  std::shared_ptr<runtime::ResultCenter> result_center;
  std::shared_ptr<core::HelpMeDoTaskManager> help_me_do;
  std::shared_ptr<core::UserDictionaryService> user_dictionary;  // absent in degraded mode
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
  // The capture's audio host, for the device list and the default device's information.
  std::shared_ptr<platform::os::AudioHostPort> audio_host;
  // Starts the system's own programs (the sound settings).
  platform::os::ProcessPort* processes = nullptr;
  // Taken only by the credential commands, in arrival order; it guards no data of its own.
  std::shared_ptr<base::AsyncMutex> credential_lock = std::make_shared<base::AsyncMutex>();
  // The user's credential manager; the credential commands call it only under credential_lock.
  std::shared_ptr<storage::CredentialStore> credentials;
};

}  // namespace voxella::app::commands
