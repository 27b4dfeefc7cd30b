#include "app/commands/credential_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "adapters/storage/credential_store.h"
#include "base/json/writer.h"
#include "base/runtime/async_mutex.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::app::commands {
namespace {

constexpr std::string_view kCn = "cn";
constexpr std::string_view kIntl = "intl";
constexpr std::string_view kAuthKeyPrefix = "auth_";
constexpr std::string_view kChunkMark = ".c";
constexpr std::size_t kMaxCredentialNameLength = 200;

constexpr std::string_view kInvalidRegion = "invalid auth region; expected one of: {}";
constexpr std::string_view kAcceptedRegions = "intl, cn";
constexpr std::string_view kInvalidName = "invalid auth value name; expected 1..=200 chars of [A-Za-z0-9._-]";
constexpr std::string_view kInvalidPlainKey = "invalid credential key";
constexpr std::string_view kNoStore = "credential store unavailable";

using Store = std::shared_ptr<storage::CredentialStore>;
// One store call, run on the blocking pool; its answer is already the command's JSON.
using StoreJob = std::function<Answer(storage::CredentialStore&)>;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// True for a key ending in ".c" followed by at least one digit: a chunk's name.
bool is_chunk_name(std::string_view key) {
  std::size_t digits = 0;
  while (digits < key.size() && key[key.size() - 1 - digits] >= '0' && key[key.size() - 1 - digits] <= '9') ++digits;
  if (digits == 0) return false;
  return key.substr(0, key.size() - digits).ends_with(kChunkMark);
}

Answer optional_text_answer(const std::optional<std::string>& text) {
  if (!text) return std::string(kNullAnswer);
  std::string out;
  base::json::write_string(out, *text);
  return out;
}

// The common road of the seven: the lock in arrival order, one job, the lock released on every
// way out (the guard is dropped when the frame ends, after the job's answer or its join failure).
// The key was checked by the caller, before this is reached.
boost::asio::awaitable<Answer> under_credential_lock(Call& call, StoreJob job) {
  Store store = call.services->credentials;
  if (!store) co_return base::Err(std::string(kNoStore));
  std::shared_ptr<base::AsyncMutex> lock = call.services->credential_lock;
  base::AsyncMutex::Guard held = co_await lock->lock();
  std::function<Answer()> bound = [store = std::move(store), job = std::move(job)] { return job(*store); };
  Answer answer = co_await run_job(call, std::move(bound));
  co_return answer;
}

// The job of a checked key; the caller answers a refused key before any job is made.
using JobFor = std::function<StoreJob(std::string key)>;

boost::asio::awaitable<Answer> run_for_key(Call& call, base::Result<std::string> key, JobFor make_job) {
  if (!key) co_return std::move(key).take_error();
  StoreJob job = make_job(std::move(*key));
  co_return co_await under_credential_lock(call, std::move(job));
}

base::Result<std::string> plain_key_of(const Call& call) {
  const std::string& key = call.text("key");
  if (auto checked = check_plain_credential_key(key); !checked) return std::move(checked).take_error();
  return key;
}

base::Result<std::string> auth_key_of(const Call& call) {
  return auth_credential_key(call.text("region"), call.text("name"));
}

// A read is harmless, so it takes any key; the auth key of a sign-in value answers for its count
// entry alone (a value with a chunk missing still counts as there).
StoreJob exists_job(std::string key) {
  return [key = std::move(key)](storage::CredentialStore& s) { return json_bool(s.read_credential(key).has_value()); };
}

StoreJob remove_job(std::string key) {
  return [key = std::move(key)](storage::CredentialStore& s) { return null_or_error(s.remove_credential(key)); };
}

StoreJob read_chunked_job(std::string key) {
  return [key = std::move(key)](storage::CredentialStore& s) {
    return optional_text_answer(s.read_credential_chunked(key));
  };
}

StoreJob remove_chunked_job(std::string key) {
  return
      [key = std::move(key)](storage::CredentialStore& s) { return null_or_error(s.remove_credential_chunked(key)); };
}

}  // namespace

base::Result<std::string> auth_credential_key(std::string_view region, std::string_view name) {
  if (region != kCn && region != kIntl) return base::Errf(kInvalidRegion, kAcceptedRegions);
  const bool name_ok =
      !name.empty() && name.size() <= kMaxCredentialNameLength && std::all_of(name.begin(), name.end(), is_name_char);
  if (!name_ok) return base::Err(std::string(kInvalidName));
  return fmt::format("{}{}_{}", kAuthKeyPrefix, region, name);
}

base::Result<void> check_plain_credential_key(std::string_view key) {
  if (key.empty() || key.starts_with(kAuthKeyPrefix) || is_chunk_name(key)) {
    return base::Err(std::string(kInvalidPlainKey));
  }
  return base::Ok();
}

// Each body names its key and job before the co_await: g++ 12 destroys temporaries inside a
// co_await expression twice.
boost::asio::awaitable<Answer> store_credential(Call& call) {
  base::Result<std::string> key = plain_key_of(call);
  JobFor make_job = [secret = call.text("secret")](std::string key) -> StoreJob {
    return [key = std::move(key), secret](storage::CredentialStore& s) {
      return null_or_error(s.write_credential(key, secret));
    };
  };
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> has_credential(Call& call) {
  base::Result<std::string> key = call.text("key");
  JobFor make_job = &exists_job;
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> delete_credential(Call& call) {
  base::Result<std::string> key = plain_key_of(call);
  JobFor make_job = &remove_job;
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> store_auth_value(Call& call) {
  base::Result<std::string> key = auth_key_of(call);
  JobFor make_job = [value = call.text("value")](std::string key) -> StoreJob {
    return [key = std::move(key), value](storage::CredentialStore& s) {
      return null_or_error(s.write_credential_chunked(key, value));
    };
  };
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> get_auth_value(Call& call) {
  base::Result<std::string> key = auth_key_of(call);
  JobFor make_job = &read_chunked_job;
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> has_auth_value(Call& call) {
  base::Result<std::string> key = auth_key_of(call);
  JobFor make_job = &exists_job;
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

boost::asio::awaitable<Answer> remove_auth_value(Call& call) {
  base::Result<std::string> key = auth_key_of(call);
  JobFor make_job = &remove_chunked_job;
  co_return co_await run_for_key(call, std::move(key), std::move(make_job));
}

Answer set_proxy_user_token(Call& call) {
  const std::optional<std::string> token = call.optional_text("token");
  core::proxy_user_token_store().store(token ? std::optional<std::string_view>(*token) : std::nullopt);
  return std::string(kNullAnswer);
}

Answer get_proxy_user_token(Call&) { return optional_text_answer(core::proxy_user_token_store().get()); }

Answer get_agent_proxy_token(Call&) { return agent_proxy_token_answer(core::backend_access()); }

Answer get_agent_proxy_base_url(Call&) { return agent_proxy_base_url_answer(core::backend_access()); }

Answer agent_proxy_token_answer(const core::BackendAccess& access) {
  const std::optional<std::string_view> token = access.agent_proxy_token();
  return optional_text_answer(token ? std::optional<std::string>(*token) : std::nullopt);
}

Answer agent_proxy_base_url_answer(const core::BackendAccess& access) {
  std::string out;
  base::json::write_string(out, access.agent_api_base_url());
  return out;
}

}  // namespace voxella::app::commands
