/*
 * Keeps the rollout flag current by polling the backend in an endless coroutine. poll_once turns
 * one HTTP exchange into a flag or a logged failure, and read_config_body interprets the body for
 * it and for parse_config_response. refresh_remote_config holds the state between polls: the
 * failure count that sets the next wait, the value last put in the lock and the value last written
 * to the cache.
 */
#include "core/backend/config_client.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <variant>

#include "base/log.h"

namespace voxella::core {
namespace {

constexpr std::string_view kConfigPath = "/config";
// 2^6 is 64 s, the first power of two above the 60 s poll interval, so larger exponents would
// change nothing.
constexpr std::uint32_t kMaxBackoffExponent = 6;

constexpr std::string_view kClientBuildFailedText = "http client 构建失败: {}";
constexpr std::string_view kLoopEndedLine = "[config_client] {} → /config 刷新循环退出，沿用当前值";
constexpr std::string_view kSendFailedLine =
    "[config_client] GET /config 失败: timeout={}, connect={} → 沿用当前值，稍后重试";
constexpr std::string_view kStatusLine = "[config_client] GET /config 非 2xx (status={}) → 沿用当前值，稍后重试";
constexpr std::string_view kBodyFailedLine = "[config_client] 读响应体失败 → 沿用当前值，稍后重试: {}";
constexpr std::string_view kJsonFailedLine = "[config_client] /config JSON 解析失败 → 沿用当前值，稍后重试: {}";
constexpr std::string_view kNotOkLine = "[config_client] /config 返回 ok=false → 沿用当前值，稍后重试";
constexpr std::string_view kFetchedLine = "[bootstrap] /config fetched: rollout_short_press_model_first={}";
constexpr std::string_view kChangedLine = "[bootstrap] /config 变更: rollout_short_press_model_first={}";
constexpr std::string_view kCacheWriteFailedLine = "[bootstrap] /config 缓存写入失败（下轮成功再补写）: {}";
constexpr std::string_view kCacheJobFailedLine = "[bootstrap] /config 缓存写入任务失败（下轮成功再补写）: {}";

constexpr std::string_view kJsonPrefix = "json: ";
constexpr std::string_view kNotOkText = "ok=false";

std::string config_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kConfigPath);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// A /config body without a usable flag: the JSON reader's fault, or none for an answer with
// "ok": false.
struct ConfigFault {
  std::optional<std::string> json_error;
};

// The one reading of a /config body, shared by the refresh task and `parse_config_response`.
std::variant<bool, ConfigFault> read_config_body(std::string_view body) {
  const auto dto = model::deserialize_config_response(body);
  if (!dto) return ConfigFault{dto.error()};
  // Checked before the flag is read, so a flag sent along with "ok": false is ignored.
  if (!dto->ok) return ConfigFault{};
  return dto->rollout.rollout_short_press_model_first;
}

// One GET /config: the fetched flag, or nothing after the failure was reported.
boost::asio::awaitable<std::optional<bool>> poll_once(HttpClient& client, const std::string& url) {
  // The client and the URL are references into the awaiting coroutine's frame, which outlives this
  // one. No timeout is set here, so the client's own request timeout applies.
  HttpRequest request;
  request.url = url;
  HttpResult result = co_await client.send(std::move(request));
  if (!result.ok()) {
    const HttpError& error = result.error();
    // The task is being stopped: end it as cancelled, not as a failed poll.
    if (error.kind == HttpErrorKind::Cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    // The Body stage means the final headers had arrived and error.status is known; a broken body
    // under a non-2xx status is therefore reported by its status.
    if (error.stage == HttpFailureStage::Send) {
      base::log_linef(kSendFailedLine, error.is_timeout(), error.is_connect());
    } else if (!is_success(error.status)) {
      base::log_linef(kStatusLine, error.status);
    } else {
      base::log_linef(kBodyFailedLine, error.message);
    }
    co_return std::nullopt;
  }
  const HttpResponse& response = result.response();
  // The client delivers an answer such as 404 as a response, not as an error, so the status has to
  // be tested here as well.
  if (!is_success(response.status)) {
    base::log_linef(kStatusLine, response.status);
    co_return std::nullopt;
  }
  const std::variant<bool, ConfigFault> read = read_config_body(response.body);
  if (const auto* fault = std::get_if<ConfigFault>(&read)) {
    if (fault->json_error) {
      base::log_linef(kJsonFailedLine, *fault->json_error);
    } else {
      base::log_line(kNotOkLine);
    }
    co_return std::nullopt;
  }
  // A fetched false is still a value; only nullopt stands for a failed poll.
  co_return std::get<bool>(read);
}

}  // namespace

base::Clock::duration config_poll_delay(std::uint32_t failures) {
  // Must come before the subtraction below, which would wrap around for 0.
  if (failures == 0) return kConfigPollInterval;
  // One failure gives 2^0 = 1 s, four give 8 s and seven give 64 s, cut to 60 s. The cap also
  // keeps the shift within the integer's width however long the outage lasts.
  const std::uint32_t exponent = std::min(failures - 1, kMaxBackoffExponent);
  return std::min<base::Clock::duration>(std::chrono::seconds{1u << exponent}, kConfigPollInterval);
}

base::Result<bool> parse_config_response(std::string_view body) {
  const std::variant<bool, ConfigFault> read = read_config_body(body);
  if (const auto* fault = std::get_if<ConfigFault>(&read)) {
    if (fault->json_error) return base::Err(std::string(kJsonPrefix) + *fault->json_error);
    return base::Err(std::string(kNotOkText));
  }
  return std::get<bool>(read);
}

// The settings are taken by value and live in the coroutine frame; the runtime is a reference and
// must outlive the task.
boost::asio::awaitable<void> refresh_remote_config(base::Runtime& runtime, ConfigRefresh refresh) {
  HttpClientOptions options;
  options.request_timeout = kConfigRequestTimeout;
  options.thread_name = "voxella-config";
  auto built = refresh.make_client(std::move(options));
  if (!built) {
    base::log_linef(kLoopEndedLine, fmt::format(kClientBuildFailedText, built.error()));
    co_return;
  }
  const std::shared_ptr<HttpClient> client = std::move(*built);
  const std::string url = config_url(refresh.base_url);

  std::uint32_t failures = 0;
  // With a seed, a first fetch that equals it neither touches the lock nor writes the cache.
  // Without one the empty optional differs from both flags, so even false is stored.
  std::optional<bool> last_stored = refresh.seed;
  // Tracked apart from last_stored because a cache write can fail after the lock was updated. With
  // seed false, fetched true and a failed write, the next true skips the lock but tries the write
  // again.
  std::optional<bool> last_cached = refresh.seed;
  bool reported = false;

  for (;;) {
    const std::optional<bool> fetched = co_await poll_once(*client, url);
    if (!fetched) {
      // Stops at the maximum, since wrapping to 0 would read as a success.
      if (failures < UINT32_MAX) ++failures;
    } else {
      const bool value = *fetched;
      failures = 0;
      const bool changed = last_stored != value;
      if (changed) {
        // Done before the cache write, so the running process gets the new value even if that
        // write fails.
        store_rollout_config(*refresh.lock, value);
        last_stored = value;
      }
      // The first successful fetch is logged even when it only confirms the seed.
      if (!reported) {
        base::log_linef(kFetchedLine, value);
        reported = true;
      } else if (changed) {
        base::log_linef(kChangedLine, value);
      }
      if (last_cached != value) {
        if (!refresh.write_setting) {
          last_cached = value;
        } else {
          // Named, not a temporary inside the co_await expression (g++ 12 destroys those twice).
          auto job = runtime.spawn_blocking(
              [write = refresh.write_setting, value] { return save_rollout_cache_blocking(write, value); });
          // The outer result tells whether the job ran, the inner one whether the write succeeded;
          // last_cached moves on only when both did.
          const base::Result<base::Result<void>> joined = co_await job.wait();
          if (!joined) {
            base::log_linef(kCacheJobFailedLine, joined.error());
          } else if (!joined.value()) {
            base::log_linef(kCacheWriteFailedLine, joined.value().error());
          } else {
            last_cached = value;
          }
        }
      }
    }
    // A failed cache write does not count in failures, so its retry comes after the normal 60 s.
    co_await refresh.sleep(config_poll_delay(failures));
  }
}

}  // namespace voxella::core
