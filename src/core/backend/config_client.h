#pragma once
// The background refresh of the remote rollout setting: GET {base}/config at start and then every
// minute, backing off 1, 2, 4 … 32, then 60 s after consecutive failures. Every failure keeps the
// current value; a fetched value is stored in the lock when it changed and cached in the settings
// table when it differs from what was cached last (never without a database). A cache write that
// failed is retried by the next successful poll.
//
// The task uses its own HTTP client (own connection pool, 4 s per request, no proxy), never the
// shared one, and sends no authentication. It runs until the process ends and returns only when
// that client cannot be built. Polls never overlap: the next starts after the previous poll, its
// cache write and its wait.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "core/backend/http_client.h"
#include "core/backend/rollout_config.h"

namespace voxella::core {

inline constexpr auto kConfigRequestTimeout = std::chrono::seconds{4};
inline constexpr auto kConfigPollInterval = std::chrono::seconds{60};

// The wait before the next poll: 60 s after a success (`failures` 0), else
// min(2^min(failures - 1, 6), 60) seconds.
base::Clock::duration config_poll_delay(std::uint32_t failures);

// The flag of a /config body when "ok" is true; otherwise "json: {reader's fault}" or "ok=false".
base::Result<bool> parse_config_response(std::string_view body);

struct ConfigRefresh {
  std::string base_url;                     // api_base_url at spawn
  std::shared_ptr<RolloutConfigLock> lock;  // shared with the bootstrap and the runtime
  SettingWriter write_setting;              // the cache row writer; empty without a database
  std::optional<bool> seed;                 // the bootstrap's seed, if any

  // Builds the task's own client from its options; tests replace it to trust a test CA or to fail.
  std::function<base::Result<std::shared_ptr<HttpClient>>(HttpClientOptions)> make_client = HttpClient::create;
  // Waits between polls on the project clock; tests wrap it to watch the back-off.
  std::function<boost::asio::awaitable<void>(base::Clock::duration)> sleep = base::sleep_for;
};

// The refresh task; spawn it on `runtime`, whose blocking pool runs the cache writes.
boost::asio::awaitable<void> refresh_remote_config(base::Runtime& runtime, ConfigRefresh refresh);

}  // namespace voxella::core
