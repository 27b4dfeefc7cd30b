/*
 * Reads and changes the stored preferences. A setter first passes the guards that apply to it
 * (dedicated key, idle runtime, store present), then runs the write as a blocking job, and only
 * after a successful write updates running services and broadcasts changed keys. The generic
 * setter picks its live effect by key, the keyboard scheme setter publishes the bindings the store
 * gives back, and the microphone and translation setters push nothing into a running service. Jobs
 * capture copies of the store pointer and their arguments, so they do not reach into the call
 * while they run.
 */
#include "app/commands/preference_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "adapters/storage/preferences_store.h"
#include "base/json/value.h"
#include "base/log.h"
#include "desktop/input/trigger_thread.h"
#include "model/input_bindings.h"

namespace voxella::app::commands {
namespace {

using model::ChangedPreferenceKey;

constexpr std::string_view kReadAppStateText = "read app state: {}";
constexpr std::string_view kNoAppStatus = "app status unavailable";
constexpr std::string_view kNoStoreText = "preferences store unavailable";
constexpr std::string_view kInvalidSchemeText = "invalid windows keyboard scheme: {}";
constexpr std::string_view kBroadcastFailedLine = "[preferences] 广播键名失败: {}";

constexpr std::string_view kPreferencesChanged = "preferences_changed";
constexpr std::string_view kLocaleChanged = "locale_changed";

// The generic setter refuses these because it would skip what their own commands do: for
// "mic_device_id" it would save without the idle check and without the broadcast that
// set_microphone_device makes.
constexpr std::array<std::string_view, 8> kDedicatedKeys{
    "hotkey_main",
    "hotkey_send",
    "hotkey_undo",
    "mic_device_id",
    "translation_target",
    "windows_keyboard_scheme",
    "translation_destination",
    "translation_source_language",
};

using PreferencesStorePtr = std::shared_ptr<storage::PreferencesStore>;

// The store, or the text a caller answers when start-up left it out.
base::Result<PreferencesStorePtr> store_of(const Call& call) {
  if (!call.services->preferences) return base::Err(std::string(kNoStoreText));
  return call.services->preferences;
}

// The mouse trigger's live switch or role, changed under the control's lock. A poisoned lock
// leaves the running value alone: the stored one takes effect at the next start.
template <class Change>
void with_mouse_trigger(const AppServices& services, Change change) {
  // Three cases end this quietly: no trigger control, a poisoned lock, or an empty slot behind the
  // lock. `change` runs with the lock held, so it must not take that lock again.
  if (!services.mouse_trigger) return;
  auto control = services.mouse_trigger->lock();
  if (!control) return;
  if (auto& trigger = **control) change(*trigger);
}

void publish_bindings(const AppServices& services, model::InputBindings bindings) {
  if (!services.keyboard_slot_map) return;
  // Each publish hands over a newly made const object instead of editing the current one, so a
  // reader that still holds an earlier pointer keeps a complete, unchanging set.
  services.keyboard_slot_map->publish(std::make_shared<const model::InputBindings>(std::move(bindings)));
}

// Pushes a saved value into the running services that copied it; a value the store accepted
// always parses again here. Only the send-key gesture can refuse, and its refusal is the answer.
base::Result<void> apply_live_effect(Call& call, std::string_view key, std::string_view value) {
  const AppServices& services = *call.services;
  if (key == "locale") {
    // The pages reload their texts; a refused emit leaves them on the old language until restart.
    (void)call.app.emit(kLocaleChanged, base::json::Value(value));
  } else if (key == "send_long_press_action") {
    // An unparsable action or a missing hotkey manager falls through to success; only the
    // manager's own result is passed on.
    auto action = model::parse_send_long_press_action(value);
    if (action && services.hotkey_manager) return services.hotkey_manager->set_send_long_press_action(*action);
  } else if (key == "mouse_buttons_enabled") {
    // Only the exact text "true" switches the buttons on; any other value switches them off.
    const bool enabled = value == "true";
    with_mouse_trigger(services, [enabled](desktop::MouseTrigger& trigger) { trigger.set_enabled(enabled); });
  } else if (key == "mouse_middle_role") {
    if (auto role = model::parse_mouse_middle_role(value)) {
      with_mouse_trigger(services, [role = *role](desktop::MouseTrigger& trigger) { trigger.set_middle_role(role); });
    }
  } else if (key == "voice_trigger_mode") {
    if (auto mode = model::parse_voice_trigger_mode(value)) {
      // The mode goes into each non-empty cell of the list, so no holder of a cell stays on the
      // earlier mode.
      for (const auto& cell : services.voice_trigger_mode_cells) {
        if (cell) cell->store(desktop::mode_byte(*mode));
      }
    }
  } else if (key == "input_bindings") {
    if (services.keyboard_slot_map) {
      if (auto bindings = model::deserialize_input_bindings(value)) publish_bindings(services, std::move(*bindings));
    }
  }
  return base::Ok();
}

}  // namespace

bool is_dedicated_preference_key(std::string_view key) {
  return std::find(kDedicatedKeys.begin(), kDedicatedKeys.end(), key) != kDedicatedKeys.end();
}

base::Result<void> ensure_no_active_task(const AppServices& services) {
  // A missing status record refuses the change instead of counting as idle: the answer is "read
  // app state: app status unavailable".
  if (!services.app_status) return base::Errf(kReadAppStateText, kNoAppStatus);
  auto status = services.app_status->read();
  if (!status) return base::Errf(kReadAppStateText, status.error());
  if ((*status)->current_state != "idle") return base::Err(std::string(kTaskActiveText));
  return base::Ok();
}

void broadcast_preferences_changed(framework::App& app, std::initializer_list<ChangedPreferenceKey> keys) {
  if (keys.size() == 0) return;
  base::json::Array names;
  for (const ChangedPreferenceKey key : keys) names.emplace_back(model::kChangedPreferenceKeyNames.name(key));
  // One event carries all the names in the order given, so a change of two keys reaches the pages
  // as one event and not as two.
  auto sent = app.emit(kPreferencesChanged, base::json::Value(base::json::Object{{"keys", std::move(names)}}));
  if (!sent) base::log_linef(fmt::runtime(kBroadcastFailedLine), sent.error());
}

Answer get_preferences(Call& call) {
  // Without a store the defaults are answered, so the pages can still read a full record where the
  // setters cannot save.
  const model::Preferences snapshot =
      call.services->preferences ? call.services->preferences->preferences_snapshot() : model::default_preferences();
  return model::serialize_preferences(snapshot);
}

boost::asio::awaitable<Answer> update_preference(Call& call) {
  const std::string key = call.text("key");
  const std::string value = call.text("value");
  if (is_dedicated_preference_key(key)) co_return base::Err(std::string(kDedicatedKeyText));
  // The bindings are what a running recording listens to; every other key may change meanwhile.
  if (key == "input_bindings") {
    if (auto idle = ensure_no_active_task(*call.services); !idle) co_return std::move(idle).take_error();
  }
  auto store = store_of(call);
  if (!store) co_return std::move(store).take_error();

  std::function<Answer()> job = [store = *store, key, value] {
    return null_or_error(store->set_preference(key, value));
  };
  // The coroutine waits here for the write; a refusal from the store returns before a running
  // service or a page hears of the value.
  Answer saved = co_await run_job(call, std::move(job));
  if (!saved) co_return saved;

  if (auto live = apply_live_effect(call, key, value); !live) co_return std::move(live).take_error();
  // Of the keys the event can name, only the bindings reach this setter.
  if (key == "input_bindings") broadcast_preferences_changed(call.app, {ChangedPreferenceKey::InputBindings});
  co_return std::string(kNullAnswer);
}

boost::asio::awaitable<Answer> set_microphone_device(Call& call) {
  if (auto idle = ensure_no_active_task(*call.services); !idle) co_return std::move(idle).take_error();
  auto store = store_of(call);
  if (!store) co_return std::move(store).take_error();
  // An empty id is stored as none: capture follows the system default at its next start.
  std::function<Answer()> job = [store = *store, device = call.optional_text("deviceId").value_or("")] {
    // Goes to the store directly, since update_preference refuses this key.
    return null_or_error(store->set_preference("mic_device_id", device));
  };
  Answer saved = co_await run_job(call, std::move(job));
  if (!saved) co_return saved;
  broadcast_preferences_changed(call.app, {ChangedPreferenceKey::MicDeviceId});
  co_return std::string(kNullAnswer);
}

boost::asio::awaitable<Answer> set_translation_preferences(Call& call) {
  if (auto idle = ensure_no_active_task(*call.services); !idle) co_return std::move(idle).take_error();
  auto store = store_of(call);
  if (!store) co_return std::move(store).take_error();
  std::function<Answer()> job = [store = *store, source = call.text("source"),
                                 destination = call.text("destination")]() -> Answer {
    // Both languages go to the store in one call, and the answer is built from the record that
    // call returned, so it shows the pair as saved.
    auto saved = store->save_translation_pair(source, destination);
    if (!saved) return std::move(saved).take_error();
    return model::serialize_preferences(*saved);
  };
  Answer record = co_await run_job(call, std::move(job));
  if (!record) co_return record;
  broadcast_preferences_changed(
      call.app, {ChangedPreferenceKey::TranslationSourceLanguage, ChangedPreferenceKey::TranslationDestination});
  co_return record;
}

boost::asio::awaitable<Answer> switch_windows_keyboard_scheme(Call& call) {
  if (auto idle = ensure_no_active_task(*call.services); !idle) co_return std::move(idle).take_error();
  const std::string& name = call.text("scheme");
  const auto scheme = model::parse_windows_keyboard_scheme(name);
  if (!scheme) co_return base::Errf(kInvalidSchemeText, name);
  auto store = store_of(call);
  if (!store) co_return std::move(store).take_error();

  // The job can answer only text, so the new bindings leave it through this shared object. The job
  // writes it and the coroutine reads it only after the wait, so it needs no lock of its own.
  auto bindings = std::make_shared<model::InputBindings>();
  std::function<Answer()> job = [store = *store, scheme = *scheme, bindings]() -> Answer {
    auto applied = store->apply_windows_keyboard_scheme(scheme);
    if (!applied) return std::move(applied).take_error();
    *bindings = std::move(*applied);
    return std::string(kNullAnswer);
  };
  Answer saved = co_await run_job(call, std::move(job));
  if (!saved) co_return saved;
  // The slot receives the bindings before the event goes out, so they are already in force when a
  // page reacts to it.
  publish_bindings(*call.services, std::move(*bindings));
  broadcast_preferences_changed(call.app,
                                {ChangedPreferenceKey::WindowsKeyboardScheme, ChangedPreferenceKey::InputBindings});
  // The job answered only null, so the record is read from the store here; `store` still holds its
  // pointer because the job captured a copy.
  co_return model::serialize_preferences((*store)->preferences_snapshot());
}

}  // namespace voxella::app::commands
