#pragma once
// PreferencesStore: the user's Preferences in memory, mirrored row by row in the settings table.
//
// Promises:
// - Readers (the runtime, command bodies, window and hook threads) never wait behind a writer:
//   the current record is an immutable shared object, and a snapshot only copies its pointer under
//   a short mutex that no writer holds across I/O.
// - Writers are serialized by one writer lock held across check, database write and cache update,
//   so two racing changes can neither store a pair that is not allowed nor leave the row and the
//   cache with different values.
// - A change that can be refused is checked before anything is written; a failed write leaves the
//   cache unchanged. Companion rows (the translation pair with its target, the scheme with its
//   profile and "input_bindings") are written in one transaction, all or none.
// - Stored values are read leniently: quotes stripped, unusable values fall back to the default,
//   each key on its own. Bindings are cleaned to their side, validated and written back at every
//   load, except rows that could not be read, which are never overwritten with defaults.
// - Without a database every change lives in memory only.
//
// Every diagnostic is one "[preferences]" line on the line sink. Database calls block: after
// start-up the writers run as blocking-pool jobs.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/storage/database_manager.h"
#include "base/result.h"
#include "base/sync.h"
#include "model/input_binding_rules.h"
#include "model/input_bindings.h"
#include "model/preferences.h"

namespace voxella::storage {

// The settings keys of the two saved keyboard-side profiles.
inline constexpr std::string_view kRightProfileKey = "windows_input_bindings_right";
inline constexpr std::string_view kLeftProfileKey = "windows_input_bindings_left";

// "true" or "false" only; anything else is "invalid {key}: {text}".
base::Result<bool> parse_preference_bool(std::string_view key, std::string_view text);

// One stored side profile as load_preferences uses it.
struct StoredProfile {
  // Cleaned to the side and valid; none when absent, unreadable, unparsable or refused.
  std::optional<model::InputBindings> bindings;
  // The row could not be read (a database error, not a missing row): it must not be written back.
  bool unreadable = false;
};

// Reads the profile under `key`, moves it to `side` and validates it, printing why it is dropped.
StoredProfile load_binding_profile(DatabaseManager& db, std::string_view key, model::KeyboardSide side);

class PreferencesStore {
 public:
  // The cache starts at the defaults; `database` is null on the degraded path.
  explicit PreferencesStore(SharedDatabase database);
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  // Replaces the cache with every stored key (defaults where unusable) and writes the bindings
  // profiles and the scheme back. Never fails: problems are printed and fall back to defaults.
  void load_preferences();

  // A deep copy of the current preferences; the defaults when the store's lock is poisoned.
  model::Preferences preferences_snapshot() const;
  // The same record without copying it, for readers that must not allocate (keyboard hooks).
  std::shared_ptr<const model::Preferences> shared_snapshot() const;

  // Checks `text` for `key`, stores it as given and updates the cache.
  base::Result<void> set_preference(std::string_view key, std::string_view text);

  // Stores an allowed translation source and destination together; a copy of the new record.
  base::Result<model::Preferences> save_translation_pair(std::string_view source, std::string_view destination);

  // Makes `scheme` active: its stored profile, cleaned to the side and validated, becomes the
  // active bindings and is stored with the scheme. Returns the new active bindings.
  base::Result<model::InputBindings> apply_windows_keyboard_scheme(model::WindowsKeyboardScheme scheme);

  // Changes the cache only, never the database: the shortcuts actually registered at start when
  // they differ from the stored ones. A refused text is printed and changes nothing.
  void update_cache_only(std::string_view key, std::string_view text);

 private:
  using Record = std::shared_ptr<const model::Preferences>;
  // Held by every writer for its whole change; poisoned when a writer failed inside.
  using WriterLock = base::Mutex<std::monostate>;

  Record current() const;
  void publish(model::Preferences next);
  base::Result<model::InputBindings> apply_scheme_locked(model::WindowsKeyboardScheme scheme);

  SharedDatabase database_;
  WriterLock writer_;
  mutable std::mutex record_mutex_;  // guards the pointer only, never held across a copy or I/O
  Record record_;
  Record defaults_;
};

// The start-up step: a store at the defaults, loaded from the database on the normal path; on the
// degraded path (`database` null) the defaults stay and changes live in memory.
std::shared_ptr<PreferencesStore> start_preferences_store(SharedDatabase database);

}  // namespace voxella::storage
