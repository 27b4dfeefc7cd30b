#pragma once
// The settings table: one text value per key (preferences under their JSON keys, cached values
// such as the rollout seed). Each call takes the database lock for its statements only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/storage/database_manager.h"
#include "base/result.h"

namespace voxella::storage {

using SettingPair = std::pair<std::string, std::string>;

// The stored value_json of `key`; absent when there is no row or the value is NULL or not text.
// A failing query is an error, never an absent value: callers that seed defaults on "absent"
// must not overwrite stored data because of a busy or broken database.
base::Result<std::optional<std::string>> get_setting(DatabaseManager& db, std::string_view key);

// Inserts or replaces one value and stamps updated_at.
base::Result<void> set_setting(DatabaseManager& db, std::string_view key, std::string_view value_json);

// Stores every pair in list order inside one transaction: all of them or none.
base::Result<void> set_settings(DatabaseManager& db, std::span<const SettingPair> pairs);

}  // namespace voxella::storage
