/*
 * Posts a rewrite request as JSON, at most twice, and turns whatever comes back into a
 * RewriteOutcome or an error text. organize_with_budget derives the time limit from the request
 * and passes it to call_rewrite, which runs attempt. A transport failure goes through
 * classify_transport_error and an HTTP answer through read_answer and validate_rewrite_response;
 * both paths yield an AttemptResult that says whether a retry makes sense. A fallback answer with
 * certain error codes also causes a retry, but is held back and returned if the second attempt
 * fails.
 */
#include "core/refine/rewrite_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/json/fault_redaction.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/runtime/clock.h"
#include "base/utf8.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_auth.h"
#include "core/backend/proxy_user_token.h"

namespace voxella::core {
namespace {

constexpr std::string_view kRewritePath = "/rewrite";
constexpr std::string_view kRewriteContentType = "Content-Type";
constexpr std::string_view kRewriteJsonContentType = "application/json";

// The code in front groups the failures: 001 is a time-out, 002 an answer that cannot be read or
// has no text, 003 a failed connection, request or upstream status.
constexpr std::string_view kTimeoutText = "ERR_LLM_001: /rewrite 请求超时 ({}ms)";
constexpr std::string_view kUnreachableText = "ERR_LLM_003: 代理服务不可达";
constexpr std::string_view kTransportText = "ERR_LLM_003: /rewrite 请求失败: {}";
constexpr std::string_view kUpstreamText = "ERR_LLM_003: /rewrite upstream failure: status={}, payload_len={}";
constexpr std::string_view kParseText = "ERR_LLM_002: 响应解析失败: {}";
constexpr std::string_view kEmptyText = "ERR_LLM_002: /rewrite 返回空文本";

constexpr std::string_view kRetryLine = "[organizer] /rewrite 重试 attempt={} timeout_ms={}";
constexpr std::string_view kFallbackLine =
    "[organizer] LLM product fallback: fallback_kind_present={}, error_code_present={}";
constexpr std::string_view kDoneLine =
    "[organizer] 整理完成: provider={}, version={}, profile={}, duration={}ms, text_len={}, fallback={}, "
    "output_kind={}, has_card={}";
constexpr std::string_view kCardDowngradeLine =
    "[organizer] output_kind=card 但 result_card 缺/不合法（present={}），降级为 text 注入";

// Appears only in the log line; the number of attempts is fixed by the flow of call_rewrite.
constexpr int kRetryAttempt = 2;

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNoOutputKind = "none";
constexpr std::string_view kCardOutput = "card";
constexpr std::string_view kTextOutput = "text";
constexpr std::string_view kLongOrganizeCard = "long_organize";
constexpr std::string_view kTranslationTask = "translation";
constexpr std::string_view kChinesePrefix = "zh";
// Server error codes that make a fallback answer worth one more try.
constexpr std::string_view kRetriedFallbackCodes[] = {"ERR_LLM_001", "ERR_LLM_003"};

// Budget rows, top row first: below `under` code points the budget is `budget_ms`.
struct BudgetRow {
  std::size_t under;
  std::uint64_t budget_ms;
};
// The limits are exclusive: 1200 code points give 8500 ms, 1201 give 20500 ms, and from 4001 on
// kTranslationLongestMs applies.
constexpr BudgetRow kTranslationRows[] = {{1201, 8500}, {4001, 20500}};
constexpr std::uint64_t kTranslationLongestMs = 40500;
constexpr std::uint64_t kNonChineseMs = 8500;
// For example, 13 code points give 3000 ms, 14 give 4300 ms, and 1200 already fall through to
// kLengthLongestMs.
constexpr BudgetRow kLengthRows[] = {{14, 3000}, {80, 4300}, {300, 5000}, {1200, 9000}};
constexpr std::uint64_t kLengthLongestMs = 13000;

constexpr int kRewriteFirstSuccessStatus = 200;
constexpr int kRewriteLastSuccessStatus = 299;
constexpr int kFirstServerErrorStatus = 500;
constexpr int kLastServerErrorStatus = 599;

template <std::size_t N>
std::uint64_t budget_from_rows(const BudgetRow (&rows)[N], std::size_t length, std::uint64_t longest_ms) {
  for (const BudgetRow& row : rows) {
    if (length < row.under) return row.budget_ms;
  }
  return longest_ms;
}

// A language code other than Chinese: one byte long, or not beginning with "zh".
bool is_non_chinese_language(const std::optional<std::string>& language) {
  // A missing or blank language is not treated as foreign, so the budget then follows the text
  // length. "zh-CN" and " ZH " count as Chinese, "en" does not.
  if (!language) return false;
  const std::string code = base::ascii_lower(base::utf8::trim(*language));
  if (code.empty()) return false;
  return code.size() == 1 || !std::string_view(code).starts_with(kChinesePrefix);
}

bool is_blank_text(std::string_view text) { return base::utf8::trim(text).empty(); }

// One outline item with text is enough; blank items beside it do not disqualify the card and are
// not removed.
bool is_usable_card(const model::ResultCardLongOrganize& card) {
  return card.card_kind == kLongOrganizeCard && !is_blank_text(card.body) &&
         std::any_of(card.outline.begin(), card.outline.end(),
                     [](const std::string& item) { return !is_blank_text(item); });
}

// Trailing slashes are removed first, so a base with none, one or several gives a single slash
// before the path.
std::string rewrite_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kRewritePath);
}

bool is_rewrite_success(int status) {
  return status >= kRewriteFirstSuccessStatus && status <= kRewriteLastSuccessStatus;
}
bool is_server_error(int status) { return status >= kFirstServerErrorStatus && status <= kLastServerErrorStatus; }

// How one attempt ended: an answer, or an error that may or may not deserve the retry.
struct AttemptError {
  std::string text;
  bool retryable = false;
};
using AttemptResult = std::variant<RewriteOutcome, AttemptError>;

// A 5xx status is worth another try; any other, such as 404, would be final. The text carries the
// payload's length and not its content.
AttemptError upstream_failure(int status, std::size_t payload_len) {
  return AttemptError{fmt::format(kUpstreamText, status, payload_len), is_server_error(status)};
}

AttemptResult classify_transport_error(const HttpError& error, std::uint64_t limit_ms) {
  // The time-out test comes first, so a limit that runs out while the body is being read is still
  // reported as a time-out and can be retried.
  if (error.is_timeout()) return AttemptError{fmt::format(kTimeoutText, limit_ms), true};
  if (error.is_connect()) return AttemptError{std::string(kUnreachableText), true};
  if (error.stage == HttpFailureStage::Body) {
    // The head arrived but its body could not be read.
    if (!is_rewrite_success(error.status)) return upstream_failure(error.status, 0);
    return AttemptError{fmt::format(kParseText, base::json::redact_fault_values(error.message)), false};
  }
  return AttemptError{fmt::format(kTransportText, error.message), false};
}

AttemptResult read_answer(const HttpResponse& response) {
  if (!is_rewrite_success(response.status)) return upstream_failure(response.status, response.body.size());
  base::Result<model::RewriteResponse> parsed = model::deserialize_rewrite_response(response.body);
  if (!parsed) return AttemptError{fmt::format(kParseText, base::json::redact_fault_values(parsed.error())), false};
  model::RewriteResponse answer = std::move(parsed).value();
  if (answer.fallback_kind) base::log_linef(kFallbackLine, true, answer.error_code.has_value());

  // Both values must be taken before the answer is moved into validate_rewrite_response, since the
  // outcome does not carry them and the log line below needs them.
  const std::string profile = answer.prompt_profile.value_or(std::string(kUnknown));
  const std::uint64_t duration_ms = answer.duration_ms.value_or(0);
  base::Result<RewriteOutcome> validated = validate_rewrite_response(std::move(answer));
  // An answer that arrived but fails to parse or validate is not retried.
  if (!validated) return AttemptError{validated.error(), false};
  RewriteOutcome outcome = std::move(validated).value();
  // The strings that come from the server pass through log_safe, and the text is represented by
  // its size in bytes.
  base::log_linef(kDoneLine, base::log_safe(outcome.provider), base::log_safe(outcome.prompt_version),
                  base::log_safe(profile), duration_ms, outcome.text.size(), outcome.fallback_kind.has_value(),
                  base::log_safe(outcome.output_kind.value_or(std::string(kNoOutputKind))),
                  outcome.result_card.has_value());
  return outcome;
}

// The parameters are references held across a suspension, so the caller must keep them alive until
// the attempt ends; call_rewrite does so by awaiting it directly with its own locals.
boost::asio::awaitable<AttemptResult> attempt(HttpClient& client, const BackendAccess& access,
                                              ProxyUserTokenStore& users, const std::string& url,
                                              const std::string& body, std::uint64_t limit_ms) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  // The body is copied, not moved, because a second attempt sends the same one.
  request.body = body;
  request.header(std::string(kRewriteContentType), std::string(kRewriteJsonContentType));
  // Covers connecting, sending and reading the whole answer.
  request.timeout = std::chrono::milliseconds{limit_ms};
  // Authentication is added anew for each attempt, so the retry does not reuse the first request's
  // headers.
  request = add_voice_proxy_auth(std::move(request), access, users);
  HttpResult result = co_await client.send(std::move(request));
  if (!result.ok()) co_return classify_transport_error(result.error(), limit_ms);
  co_return read_answer(result.response());
}

// A fallback answer the server gave after its own time-out or connection failure: the retry may
// still get a model result, and this answer stands if it does not.
bool is_retried_fallback(const RewriteOutcome& outcome) {
  // Both fields are required: an error code without a fallback kind, or a fallback with some other
  // code, is accepted as the final answer.
  if (!outcome.fallback_kind || !outcome.error_code) return false;
  return std::find(std::begin(kRetriedFallbackCodes), std::end(kRetriedFallbackCodes), *outcome.error_code) !=
         std::end(kRetriedFallbackCodes);
}

base::Result<RewriteOutcome> to_result(AttemptResult result) {
  if (auto* error = std::get_if<AttemptError>(&result)) return base::Err(std::move(error->text));
  return std::get<RewriteOutcome>(std::move(result));
}

}  // namespace

std::uint64_t rewrite_time_budget_ms(const model::RewriteRequest& request) {
  // Translation is tested before the language, so a translation from English is still budgeted by
  // its length and not by kNonChineseMs.
  if (request.task_type == kTranslationTask) {
    const std::size_t length = base::utf8::count_scalars(base::utf8::trim(request.raw_asr));
    return budget_from_rows(kTranslationRows, length, kTranslationLongestMs);
  }
  if (is_non_chinese_language(request.input_language)) return kNonChineseMs;
  std::string_view text = base::utf8::trim(request.base_result);
  // The length is measured on base_result, with raw_asr standing in when that is blank. If both
  // are blank the length is 0 and the first row gives 3000 ms.
  if (text.empty()) text = base::utf8::trim(request.raw_asr);
  return budget_from_rows(kLengthRows, base::utf8::count_scalars(text), kLengthLongestMs);
}

base::Result<RewriteOutcome> validate_rewrite_response(model::RewriteResponse response) {
  if (!response.text || response.text->empty()) return base::Err(std::string(kEmptyText));
  RewriteOutcome outcome;
  outcome.text = std::move(*response.text);
  outcome.provider = response.provider.value_or(std::string(kUnknown));
  outcome.prompt_version = response.prompt_version.value_or(std::string(kUnknown));
  outcome.fallback_kind = std::move(response.fallback_kind);
  outcome.error_code = std::move(response.error_code);
  outcome.output_kind = std::move(response.output_kind);
  // After this block a result_card is present exactly when output_kind is "card". A card sent
  // along with another kind is dropped, and an unusable card turns the kind into "text", so the
  // caller still gets the text instead of an error.
  if (outcome.output_kind == kCardOutput) {
    if (response.result_card && is_usable_card(*response.result_card)) {
      outcome.result_card = std::move(response.result_card);
    } else {
      base::log_linef(kCardDowngradeLine, response.result_card.has_value());
      outcome.output_kind = std::string(kTextOutput);
    }
  }
  return outcome;
}

// The request and the base URL are taken by value because the coroutine outlives the call that
// starts it. Objects given through `backend` are only pointed to and must live until it finishes;
// a null pointer selects the shared instance.
boost::asio::awaitable<base::Result<RewriteOutcome>> call_rewrite(std::string base_url, model::RewriteRequest request,
                                                                  std::uint64_t budget_ms, RewriteRetry retry,
                                                                  RewriteBackend backend) {
  HttpClient& client = backend.client ? *backend.client : shared_http_client();
  const BackendAccess& access = backend.access ? *backend.access : backend_access();
  ProxyUserTokenStore& users = backend.users ? *backend.users : proxy_user_token_store();
  const std::string url = rewrite_url(base_url);
  const std::string body = model::serialize_rewrite_request(request);

  AttemptResult first = co_await attempt(client, access, users, url, body, budget_ms);
  if (retry == RewriteRetry::None) co_return to_result(std::move(first));

  std::optional<RewriteOutcome> standing;
  if (auto* outcome = std::get_if<RewriteOutcome>(&first)) {
    if (!is_retried_fallback(*outcome)) co_return std::move(*outcome);
    // The fallback is moved out of `first`, which is not read again after this point.
    standing = std::move(*outcome);
  } else if (!std::get<AttemptError>(first).retryable) {
    co_return to_result(std::move(first));
  }

  // The second attempt gets a limit of its own, raised to the minimum when the budget is smaller.
  // The whole call can therefore last the budget plus the pause plus this limit.
  const std::uint64_t retry_limit_ms = std::max(budget_ms, kRewriteRetryMinLimitMs);
  // The pause is armed before its line is written, so the line marks where the pause began.
  base::Timer pause(co_await boost::asio::this_coro::executor, base::Clock::now() + kRewriteRetryPause);
  base::log_linef(kRetryLine, kRetryAttempt, retry_limit_ms);
  co_await pause.async_wait(boost::asio::use_awaitable);
  AttemptResult second = co_await attempt(client, access, users, url, body, retry_limit_ms);
  // The held fallback wins only over an error. If the second attempt brings any outcome, even
  // another fallback, that one is returned, and there is no third try.
  if (std::holds_alternative<AttemptError>(second) && standing) co_return std::move(*standing);
  co_return to_result(std::move(second));
}

boost::asio::awaitable<base::Result<RewriteOutcome>> organize_with_budget(std::string base_url,
                                                                          model::RewriteRequest request,
                                                                          RewriteBackend backend) {
  // The budget is computed in its own statement because the request is moved in the next one, and
  // the order in which arguments are evaluated is not fixed. This function is no coroutine itself,
  // so the budget is set at the call and not at the first await.
  const std::uint64_t budget_ms = rewrite_time_budget_ms(request);
  return call_rewrite(std::move(base_url), std::move(request), budget_ms, RewriteRetry::Allowed, backend);
}

}  // namespace voxella::core
