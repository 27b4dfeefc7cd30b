#include "app/bootstrap_runtime.h"

#include <utility>

#include "adapters/storage/credential_store.h"
#include "adapters/storage/history_store.h"
#include "adapters/storage/settings_access.h"
#include "adapters/storage/storage_name.h"
#include "adapters/storage/telemetry_service.h"
#include "app/audio_wiring.h"
#include "app/bootstrap_database.h"
#include "app/runtime/recording/recognition_services.h"
#include "app/ducking_setup.h"
#include "app/runtime/loop/runtime_adapters.h"
#include "app/runtime/loop/runtime_env.h"
#include "app/runtime/loop/runtime_loop.h"
#include "base/log.h"
#include "core/backend/backend_access.h"
#include "core/refine/auto_dict_learning.h"
#include "core/backend/config_client.h"
#include "core/assistant/focus_rules.h"
#include "framework/test_control.h"

namespace voxella::app {
namespace {

constexpr std::string_view kUltraShortBypassLine = "[bootstrap] ultra_short_bypass={}";

// The error-code table moves into the telemetry service's lookup.
void install_error_codes(storage::TelemetryService& telemetry, core::ErrorCodeTable codes) {
  const std::size_t count = codes.size();
  auto table = std::make_shared<const core::ErrorCodeTable>(std::move(codes));
  telemetry.install_error_codes(
      [table](std::string_view code) -> std::optional<storage::ErrorCodeFacts> {
        const core::ErrorCodeInfo* info = table->find(code);
        if (!info) return std::nullopt;
        return storage::ErrorCodeFacts{info->category, info->severity, info->user_message, info->default_action};
      },
      count);
}

base::TaskHandle<void> start_rollout_refresh(base::Runtime& async, const storage::SharedDatabase& database,
                                             const std::shared_ptr<core::RolloutConfigLock>& rollout) {
  core::SettingReader read_setting;
  core::SettingWriter write_setting;
  if (database) {
    read_setting = [database](std::string_view key) { return storage::get_setting(*database, key); };
    write_setting = [database](std::string_view key, std::string_view value) {
      return storage::set_setting(*database, key, value);
    };
  }
  // The degraded path has no cached row to seed from and nowhere to cache the fetched value.
  const std::optional<bool> seed = database ? core::seed_rollout_config(*rollout, read_setting) : std::nullopt;
  core::ConfigRefresh refresh;
  refresh.base_url = core::backend_access().api_base_url();
  refresh.lock = rollout;
  refresh.write_setting = std::move(write_setting);
  refresh.seed = seed;
  return async.spawn(core::refresh_remote_config(async, std::move(refresh)));
}

}  // namespace

RuntimeBootstrap bootstrap_runtime(base::Runtime& async, framework::App& app, storage::SharedDatabase database,
                                   LoadedConfiguration& configuration,
                                   std::shared_ptr<storage::PreferencesStore> preferences,
                                   std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel,
                                   platform::os::OsPorts os,
                                   std::optional<desktop::AudioDuckingServices> ducking,
                                   std::shared_ptr<core::UserDictionaryService> user_dictionary,
                                   desktop::Pause paste_pause) {
  storage::SharedTelemetryService telemetry = database ? storage::new_telemetry_service(database, host_local_app_data)
                                                       : storage::new_jsonl_only_telemetry_service(host_local_app_data);
  install_error_codes(*telemetry, std::move(configuration.error_codes));
  storage::SharedHistoryService history = database ? std::make_shared<storage::HistoryService>(database) : nullptr;
  core::backend_access().resolve_region_endpoint(preferences->preferences_snapshot().region);

  auto runtime_prefs = std::make_shared<runtime::StorePreferences>(preferences);
  auto rollout = core::make_rollout_config();
  base::TaskHandle<void> refresh = start_rollout_refresh(async, database, rollout);

  base::log_linef(fmt::runtime(kUltraShortBypassLine),
                  runtime::read_ultra_short_bypass(runtime::process_env()) ? "true" : "false");

  RuntimeBootstrap out{channel.first,
                       std::make_shared<base::Mutex<std::unique_ptr<runtime::AudioDuckingHandle>>>(),
                       runtime::default_app_status(),
                       rollout,
                       std::nullopt,
                       std::move(refresh)};
  out.post_insert_window = std::make_shared<runtime::PostInsertActionWindow>(runtime_prefs);
  auto emitter = std::make_shared<runtime::AppEmitter>(app);
  auto router = std::make_shared<const core::ContextRouter>(configuration.router);
  // One audio host and one application handle for the recordings and the microphone probe.
  const std::shared_ptr<platform::os::AudioHostPort> audio_host = make_audio_host(framework::test_control_requested());
  const auto app_handle = std::make_shared<FrameworkAppHandle>(app);
  out.audio_host = audio_host;
  out.mic_probe = std::make_shared<desktop::MicProbe>(audio_host, app_handle);
  out.help_me_do_tasks =
      std::make_shared<core::HelpMeDoTaskManager>(std::make_shared<runtime::SharedEmitterSink>(emitter));
  runtime::RuntimeDeps deps{
      std::move(channel.second),
      std::move(channel.first),
      std::make_shared<runtime::StorageTelemetry>(telemetry, history),
      emitter,
      out.app_status,
      runtime_prefs,
      out.post_insert_window,
      std::make_shared<runtime::ResultCenter>(),
      out.ducking,
      out.capture_flag,
      core::normalize_window_title,
      runtime::blocking_spawner(async),
      runtime::process_env(),
      runtime::task_spawner(async),
      make_audio_services(audio_host, app_handle),
      std::make_shared<runtime::PlatformDesktopContext>(os, router, async),
      out.help_me_do_tasks,
  };
  if (ducking) deps.audio = with_audio_ducking(std::move(deps.audio), std::move(*ducking));
  std::unique_ptr<runtime::RuntimeState> state =
      database ? runtime::build_runtime_state(std::move(deps), std::make_shared<runtime::StorageHistory>(history),
                                              std::make_shared<base::AsyncMutex>())
               : runtime::new_runtime_state(std::move(deps));
  state->rewrite = runtime::backend_rewrite();
  auto credentials = std::make_shared<core::GuardedCredentialStore>();
  credentials->lock = state->credential_access;
  out.credential_lock = state->credential_access;
  credentials->store = std::make_shared<storage::CredentialStore>(os.credentials, std::string(storage::app_storage_name()));
  out.credential_store = credentials->store;
  state->recognition = runtime::proxy_recognition(async, host_local_app_data, std::move(credentials));
  state->text_path.router = router;
  state->text_path.rollout = rollout;
  state->delivery.delivery = runtime::platform_text_delivery(os, std::move(paste_pause));
  state->text_path.find_alias_candidates = [](model::Domain domain, std::string_view text) {
    return core::shared_alias_prompt_candidates(core::shared_dictionary(), domain, text);
  };
  state->auto_dict_learner.dictionary = core::dictionary_term_writer(async, std::move(user_dictionary));
  out.loop = async.spawn(runtime::run_loop(std::move(state)));
  return out;
}

void stop_runtime_tasks(RuntimeBootstrap& started) {
  for (auto* task : {&started.loop, &started.refresh}) {
    if (!*task) continue;
    (*task)->abort();
    (void)(*task)->join();
  }
}

}  // namespace voxella::app
