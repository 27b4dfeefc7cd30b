/*
 * Builds the runtime's shared objects step by step in one RuntimeBootstrap and ends by spawning
 * the command loop over them. Steps hand results on through `out`: create_task_lists makes the
 * rollout cell that seeding and the refresh use, and create_mic_probe makes the audio host that
 * spawn_runtime passes to the recordings. A null database selects file-only telemetry, no history
 * and an unseeded rollout. stop_runtime_tasks later ends the two tasks whose handles `out` keeps.
 */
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
  // Read before the move below, which leaves `codes` without a dependable size.
  const std::size_t count = codes.size();
  // The callback owns the table through this pointer, so the table lives as long as the lookup,
  // and a copy of the callback shares it.
  auto table = std::make_shared<const core::ErrorCodeTable>(std::move(codes));
  telemetry.install_error_codes(
      [table](std::string_view code) -> std::optional<storage::ErrorCodeFacts> {
        const core::ErrorCodeInfo* info = table->find(code);
        if (!info) return std::nullopt;
        return storage::ErrorCodeFacts{info->category, info->severity, info->user_message, info->default_action};
      },
      count);
}

}  // namespace

void start_telemetry_and_history(RuntimeBootstrap& out, const storage::SharedDatabase& database,
                                 LoadedConfiguration& configuration) {
  out.telemetry = database ? storage::new_telemetry_service(database, host_local_app_data)
                           : storage::new_jsonl_only_telemetry_service(host_local_app_data);
  // Needs the service made just above. It empties only the error codes of `configuration`;
  // spawn_runtime still reads the router from it.
  install_error_codes(*out.telemetry, std::move(configuration.error_codes));
  out.history = database ? std::make_shared<storage::HistoryService>(database) : nullptr;
}

void create_shared_cells(RuntimeBootstrap& out, std::shared_ptr<storage::PreferencesStore> preferences,
                         platform::os::OsPorts os) {
  out.credential_lock = std::make_shared<base::AsyncMutex>();
  out.credential_store =
      std::make_shared<storage::CredentialStore>(os.credentials, std::string(storage::app_storage_name()));
  // The mutex exists from the start while the handle inside it is null, so holders of the slot can
  // share it before any ducking handle is there.
  out.ducking = std::make_shared<base::Mutex<std::unique_ptr<runtime::AudioDuckingHandle>>>();
  out.post_insert_window =
      std::make_shared<runtime::PostInsertActionWindow>(std::make_shared<runtime::StorePreferences>(preferences));
  out.capture_flag = runtime::CaptureStateFlag{};
}

void create_task_lists(RuntimeBootstrap& out, framework::App& app) {
  out.help_me_do_tasks = std::make_shared<core::HelpMeDoTaskManager>(
      std::make_shared<runtime::SharedEmitterSink>(std::make_shared<runtime::AppEmitter>(app)));
  out.result_center = std::make_shared<runtime::ResultCenter>();
  // Must run before seed_rollout and spawn_rollout_refresh: the first dereferences this cell, the
  // second hands it to the refresh task.
  out.rollout = core::make_rollout_config();
}

std::string bootstrap_api_base_url() { return core::backend_access().api_base_url(); }

std::optional<bool> seed_rollout(RuntimeBootstrap& out, const storage::SharedDatabase& database) {
  // The degraded path has no cached row to seed from.
  if (!database) return std::nullopt;
  // The returned seed goes on to spawn_rollout_refresh, so the refresh knows what the cell was
  // started with.
  return core::seed_rollout_config(
      *out.rollout, [database](std::string_view key) { return storage::get_setting(*database, key); });
}

void spawn_rollout_refresh(RuntimeBootstrap& out, base::Runtime& async, const storage::SharedDatabase& database,
                           std::string base_url, std::optional<bool> seed) {
  core::ConfigRefresh refresh;
  refresh.base_url = std::move(base_url);
  refresh.lock = out.rollout;
  // Without a database the fetched value is not cached for the next start.
  if (database) {
    // Captures the database handle by value because the refresh task runs on after this function
    // has returned.
    refresh.write_setting = [database](std::string_view key, std::string_view value) {
      return storage::set_setting(*database, key, value);
    };
  }
  refresh.seed = seed;
  // The handle is kept so that stop_runtime_tasks can abort and join the refresh.
  out.refresh = async.spawn(core::refresh_remote_config(async, std::move(refresh)));
}

void create_mic_probe(RuntimeBootstrap& out, framework::App& app) {
  // Has to be set before spawn_runtime reads it, or the recordings would be built over a null
  // host.
  out.audio_host = make_audio_host(framework::test_control_requested());
  out.mic_probe = std::make_shared<desktop::MicProbe>(out.audio_host, std::make_shared<FrameworkAppHandle>(app));
}

void log_ultra_short_bypass() {
  base::log_linef(fmt::runtime(kUltraShortBypassLine),
                  runtime::read_ultra_short_bypass(runtime::process_env()) ? "true" : "false");
}

// Runs once for each RuntimeBootstrap: `out.receiver` must hold a value on entry and is empty
// afterwards. The earlier steps must have filled `out`, since its telemetry, cells, lists and
// audio host are copied into the state here.
void spawn_runtime(RuntimeBootstrap& out, base::Runtime& async, framework::App& app,
                   const LoadedConfiguration& configuration, std::shared_ptr<storage::PreferencesStore> preferences,
                   platform::os::OsPorts os, std::optional<desktop::AudioDuckingServices> ducking,
                   std::shared_ptr<core::UserDictionaryService> user_dictionary, desktop::Pause paste_pause) {
  auto runtime_prefs = std::make_shared<runtime::StorePreferences>(std::move(preferences));
  auto emitter = std::make_shared<runtime::AppEmitter>(app);
  auto router = std::make_shared<const core::ContextRouter>(configuration.router);
  // One audio host and one application handle for the recordings and the microphone probe.
  const auto app_handle = std::make_shared<FrameworkAppHandle>(app);
  // The values are matched by position, so a new or moved dependency must keep the order
  // RuntimeDeps expects.
  runtime::RuntimeDeps deps{
      std::move(*out.receiver),
      out.sender,
      std::make_shared<runtime::StorageTelemetry>(out.telemetry),
      emitter,
      out.app_status,
      runtime_prefs,
      out.post_insert_window,
      out.result_center,
      out.ducking,
      out.capture_flag,
      core::normalize_window_title,
      runtime::blocking_spawner(async),
      runtime::process_env(),
      runtime::task_spawner(async),
      make_audio_services(out.audio_host, app_handle),
      std::make_shared<runtime::PlatformDesktopContext>(os, router, async),
      out.help_me_do_tasks,
  };
  // Moving the receiver out leaves the optional engaged around a moved-from object; the reset
  // makes it read as taken.
  out.receiver.reset();
  // Wraps the audio services built above and does not replace them; without ducking services they
  // stay as they are.
  if (ducking) deps.audio = with_audio_ducking(std::move(deps.audio), std::move(*ducking));
  std::unique_ptr<runtime::RuntimeState> state;
  // History is set exactly when the database was given, so this also separates the normal path
  // from the degraded one.
  if (out.history) {
    state = runtime::build_runtime_state(std::move(deps), std::make_shared<runtime::StorageHistory>(out.history),
                                         out.credential_lock);
  } else {
    state = runtime::new_runtime_state(std::move(deps));
    state->credential_access = out.credential_lock;  // the one gate the commands also take
  }
  state->late_storage = out.late_storage;
  // Copied now, so a notice put into `out` after this call would not reach the loop.
  state->pending_storage_notice = out.storage_notice;
  state->rewrite = runtime::backend_rewrite();
  auto credentials = std::make_shared<core::GuardedCredentialStore>();
  // Takes the gate from the state, so this must follow both branches above. The key read then
  // waits on the same lock as the credential commands.
  credentials->lock = state->credential_access;
  credentials->store = out.credential_store;
  state->recognition = runtime::proxy_recognition(async, host_local_app_data, std::move(credentials));
  state->text_path.router = router;
  state->text_path.rollout = out.rollout;
  state->delivery.delivery = runtime::platform_text_delivery(os, std::move(paste_pause));
  // Asks for the shared dictionary on each call and captures no index, so a later reload needs no
  // change to the state.
  state->text_path.find_alias_candidates = [](model::Domain domain, std::string_view text) {
    return core::shared_alias_prompt_candidates(core::shared_dictionary(), domain, text);
  };
  state->auto_dict_learner.dictionary = core::dictionary_term_writer(async, std::move(user_dictionary));
  // The loop takes sole ownership of the state, so whatever it needs must be set above this line;
  // later changes go through the shared cells or the channel.
  out.loop = async.spawn(runtime::run_loop(std::move(state)));
}

RuntimeBootstrap bootstrap_runtime(base::Runtime& async, framework::App& app, storage::SharedDatabase database,
                                   LoadedConfiguration& configuration,
                                   std::shared_ptr<storage::PreferencesStore> preferences,
                                   std::pair<runtime::RuntimeSender, runtime::RuntimeReceiver> channel,
                                   platform::os::OsPorts os,
                                   std::optional<desktop::AudioDuckingServices> ducking,
                                   std::shared_ptr<core::UserDictionaryService> user_dictionary,
                                   desktop::Pause paste_pause) {
  RuntimeBootstrap out{.sender = std::move(channel.first), .receiver = std::move(channel.second)};
  out.app_status = runtime::default_app_status();
  start_telemetry_and_history(out, database, configuration);
  // Comes before bootstrap_api_base_url, so the refresh gets the address that belongs to the
  // user's saved region. It also means `preferences` must not be null.
  core::backend_access().resolve_region_endpoint(preferences->preferences_snapshot().region);
  create_shared_cells(out, preferences, os);
  create_task_lists(out, app);
  std::string base_url = bootstrap_api_base_url();
  const std::optional<bool> seed = seed_rollout(out, database);
  spawn_rollout_refresh(out, async, database, std::move(base_url), seed);
  create_mic_probe(out, app);
  log_ultra_short_bypass();
  // The last user of the by-value arguments, so they are moved here; create_shared_cells above had
  // to take a copy of `preferences`.
  spawn_runtime(out, async, app, configuration, std::move(preferences), os, std::move(ducking),
                std::move(user_dictionary), std::move(paste_pause));
  return out;
}

void stop_runtime_tasks(RuntimeBootstrap& started) {
  // The loop is aborted and joined before the refresh is touched. The join waits for the task's
  // end, which an abort alone does not promise.
  for (auto* task : {&started.loop, &started.refresh}) {
    // A handle is empty when its spawning step never ran, so a partly built bootstrap can be
    // stopped too.
    if (!*task) continue;
    (*task)->abort();
    (void)(*task)->join();
  }
}

}  // namespace voxella::app
