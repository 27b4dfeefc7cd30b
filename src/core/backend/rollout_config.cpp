/*
 * Holds the rollout flag behind a lock and carries it between sessions as a settings row. At start
 * the cached text seeds the lock through the same store function that later updates use, and the
 * save function writes the text the seed compares with.
 */
#include "core/backend/rollout_config.h"

#include "base/log.h"

namespace voxella::core {
namespace {

constexpr std::string_view kPoisonedWriteLine = "[bootstrap] /config rollout_config RwLock poisoned，覆盖写入";
constexpr std::string_view kPoisonedReadLine = "[config_client] rollout_config RwLock poisoned (still readable={}), 退化 false";
constexpr std::string_view kCacheReadFailedLine = "[bootstrap] /config 缓存读取失败（忽略，待网络刷新）: {}";
constexpr std::string_view kSeedLine =
    "[bootstrap] /config 缓存种子: rollout_short_press_model_first={}（上次会话值，待网络刷新确认）";
constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";

}  // namespace

std::shared_ptr<RolloutConfigLock> make_rollout_config() { return std::make_shared<RolloutConfigLock>(); }

void store_rollout_config(RolloutConfigLock& lock, bool short_press_model_first) {
  if (auto guard = lock.write()) {
    (*guard)->rollout_short_press_model_first = short_press_model_first;
    return;
  }
  base::log_line(kPoisonedWriteLine);
  // Reached only when the normal write was refused, so the new value still lands in the lock.
  auto guard = lock.write_ignoring_poison();
  guard->rollout_short_press_model_first = short_press_model_first;
}

bool read_rollout_short_press_model_first(RolloutConfigLock& lock) {
  if (auto guard = lock.read()) return (*guard)->rollout_short_press_model_first;
  // Read for the log line alone; the caller gets false even if the stored value is true.
  const bool readable = lock.read_ignoring_poison()->rollout_short_press_model_first;
  base::log_linef(kPoisonedReadLine, readable);
  return false;
}

std::optional<bool> seed_rollout_config(RolloutConfigLock& lock, const SettingReader& read_setting) {
  // An empty std::function would throw when called.
  if (!read_setting) return std::nullopt;
  const base::Result<std::optional<std::string>> cached = read_setting(kRolloutCacheKey);
  if (!cached) {
    base::log_linef(kCacheReadFailedLine, cached.error());
    return std::nullopt;
  }
  if (!cached.value()) return std::nullopt;
  // The match is exact, so "TRUE" or "true " seeds false. That differs from no seed, which leaves
  // the lock untouched.
  const bool seed = *cached.value() == kTrueText;
  store_rollout_config(lock, seed);
  base::log_linef(kSeedLine, seed);
  return seed;
}

// Unlike the seed, this needs a non-empty writer.
base::Result<void> save_rollout_cache_blocking(const SettingWriter& write_setting, bool value) {
  return write_setting(kRolloutCacheKey, value ? kTrueText : kFalseText);
}

}  // namespace voxella::core
