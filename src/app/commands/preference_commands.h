#pragma once
// The preference commands: the whole record, the main window's generic setter and the three
// setters the tray popup shares with it (microphone, translation pair, keyboard side).
//
// Every write is one blocking job through the PreferencesStore, which validates and answers its
// own refusal texts. After a successful write the command pushes the value into the running
// services that copied it at start (send-key gesture, mouse trigger, voice-trigger mode cells,
// keyboard bindings slot) and tells the pages which record keys changed. A refused call changes
// nothing; an event that cannot be sent never fails the command.

#include <initializer_list>
#include <string_view>

#include "app/commands/command_call.h"
#include "model/preferences.h"

namespace voxella::app::commands {

inline constexpr std::string_view kTaskActiveText = "preference cannot change while a task is active";
inline constexpr std::string_view kDedicatedKeyText = "preference must be changed via its dedicated command";

// The keys only their own commands change; compared byte for byte.
bool is_dedicated_preference_key(std::string_view key);

// Passes only while the runtime is idle; "read app state: {}" when its lock is poisoned.
base::Result<void> ensure_no_active_task(const AppServices& services);

// Emits `preferences_changed` {"keys": [...]} to every window; nothing for an empty list. A
// refused emit is logged and otherwise ignored.
void broadcast_preferences_changed(framework::App& app, std::initializer_list<model::ChangedPreferenceKey> keys);

Answer get_preferences(Call& call);
boost::asio::awaitable<Answer> update_preference(Call& call);
boost::asio::awaitable<Answer> set_microphone_device(Call& call);
boost::asio::awaitable<Answer> set_translation_preferences(Call& call);
boost::asio::awaitable<Answer> switch_windows_keyboard_scheme(Call& call);

}  // namespace voxella::app::commands
