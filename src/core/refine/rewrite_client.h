#pragma once
// The client of the backend's rewrite service (the "organizer"): POST {base}/rewrite with a
// RewriteRequest, within a time budget chosen from the request, with at most one retry, and the
// answer checked before the runtime uses it.
//
// Every ending is a value: a RewriteOutcome, or an error text that begins with its code
// ("ERR_LLM_001" time limit, "ERR_LLM_002" unreadable or empty answer, "ERR_LLM_003" no
// connection, transport error or a status outside 2xx). Server text never reaches an error or a
// log line as it came: a reader fault has its quoted values replaced by their lengths.
//
// Concurrency: a call keeps no state beyond its own frame, so several may run at once on any
// executor; the wait before the retry and the HTTP exchange suspend the task without holding a
// thread. Aborting the awaiting task cancels the transfer in flight.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "model/rewrite_records.h"

namespace voxella::core {

class HttpClient;
class BackendAccess;
class ProxyUserTokenStore;

// The pause before the retry, and the least time limit the retry gets.
inline constexpr auto kRewriteRetryPause = std::chrono::milliseconds{150};
inline constexpr std::uint64_t kRewriteRetryMinLimitMs = 8000;

// The validated answer of the rewrite call. `output_kind` is "text" where a card was asked for
// but none usable came; `result_card` is only ever a usable card.
struct RewriteOutcome {
  std::string text;
  std::string prompt_version;  // "unknown" when the answer had none
  std::string provider;        // "unknown" when the answer had none
  std::optional<std::string> fallback_kind;
  std::optional<std::string> error_code;
  std::optional<std::string> output_kind;
  std::optional<model::ResultCardLongOrganize> result_card;

  friend bool operator==(const RewriteOutcome&, const RewriteOutcome&) = default;
};

enum class RewriteRetry { None, Allowed };

// What a call's requests go through; an empty member means the process-wide one (the shared
// HTTP client, backend_access(), proxy_user_token_store()). Tests point them at their own.
struct RewriteBackend {
  HttpClient* client = nullptr;
  const BackendAccess* access = nullptr;
  ProxyUserTokenStore* users = nullptr;
};

// The time limit of the first attempt, in ms: translations by the length of the recognised text,
// non-Chinese input at 8500, otherwise by the length of the text to refine.
std::uint64_t rewrite_time_budget_ms(const model::RewriteRequest& request);

// Refuses an answer without text and keeps a card only where it was asked for and is usable.
base::Result<RewriteOutcome> validate_rewrite_response(model::RewriteResponse response);

// One rewrite call of at most two attempts: the first within `budget_ms`, the retry (when
// allowed) 150 ms after a retryable failure or a standing fallback answer, within
// max(budget_ms, 8000) ms. `base_url` is the API base; trailing slashes are dropped.
boost::asio::awaitable<base::Result<RewriteOutcome>> call_rewrite(std::string base_url, model::RewriteRequest request,
                                                                  std::uint64_t budget_ms, RewriteRetry retry,
                                                                  RewriteBackend backend = {});

// call_rewrite with the request's own budget and the retry allowed.
boost::asio::awaitable<base::Result<RewriteOutcome>> organize_with_budget(std::string base_url,
                                                                          model::RewriteRequest request,
                                                                          RewriteBackend backend = {});

}  // namespace voxella::core
