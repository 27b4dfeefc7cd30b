#pragma once
// The remote rollout setting: one flag the backend switches on or off, shared by the bootstrap
// (which creates and seeds it), the refresh task (the only writer afterwards) and the runtime
// coordinator (which reads it whenever it refines a short press).
//
// The flag sits behind a poisonable read-write lock. A poisoned lock reads as false (with a
// line saying so); writing overwrites the value all the same.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "model/backend_answers.h"

namespace voxella::core {

using RolloutConfigLock = base::RwLock<model::RuntimeRolloutConfig>;

// The settings row that carries the last fetched value into the next start.
inline constexpr std::string_view kRolloutCacheKey = "rollout_short_press_model_first_cached";

// Reads one settings row: its value text, nothing when the row is absent, or the error text.
// Stands in for the database handle; the application passes the storage layer's get_setting.
using SettingReader = std::function<base::Result<std::optional<std::string>>(std::string_view key)>;
// Writes one settings row, returning the writer's error text unchanged.
using SettingWriter = std::function<base::Result<void>(std::string_view key, std::string_view value)>;

// A new lock holding false.
std::shared_ptr<RolloutConfigLock> make_rollout_config();

// Stores the flag; a poisoned lock is reported and written all the same.
void store_rollout_config(RolloutConfigLock& lock, bool short_press_model_first);

// The flag; false (with a line) when the lock is poisoned.
bool read_rollout_short_press_model_first(RolloutConfigLock& lock);

// The bootstrap's seed: reads the cached row through `read_setting` (empty on the degraded
// path), stores and reports it. Exactly "true" seeds true, any other text false; an absent row
// or a read error gives no seed and leaves the lock as it is.
std::optional<bool> seed_rollout_config(RolloutConfigLock& lock, const SettingReader& read_setting);

// Writes the cached row ("true" / "false"). Blocking: run it on the blocking pool.
base::Result<void> save_rollout_cache_blocking(const SettingWriter& write_setting, bool value);

}  // namespace voxella::core
