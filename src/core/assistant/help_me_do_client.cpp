/*
 * Sends one instruction to the voice proxy and turns the way the exchange ends into a completed or
 * a failed event. request_help_me_do awaits call_help_me_do and puts the resulting event into the
 * runtime channel. Inside, the instruction's length picks the time-out, the job becomes a JSON
 * body, and the result goes through read_answer or, when the transport broke, transport_failure.
 * Failures travel as one text with an ERR_ code, which failure() splits again before it builds the
 * event. The job is kept whole throughout, because a failure at a later step still needs its task
 * id and base text.
 */
#include "core/assistant/help_me_do_client.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete
// pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/beast/http/status.hpp>
#include <chrono>

#include "base/json/fault_redaction.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "core/backend/proxy_auth.h"
#include "model/backend_answers.h"

namespace voxella::core {
namespace {

namespace worker = model::runtime::worker;
using namespace std::chrono_literals;

// These formats reach fmt through fmt::runtime, so the compiler does not check them: the number
// and order of the placeholders must be kept in step with the arguments at each use.
constexpr std::string_view kStartLine = "[help-me-do] start trace={} task={} instruction_len={}";
constexpr std::string_view kRouteOverrideLine = "[help-me-do-client] 路由覆盖: {}";
constexpr std::string_view kDegradedRouteLine = "[help-me-do-client] 友好降级路由说明: {}";
constexpr std::string_view kSuccessLine = "[help-me-do] 成功: provider={}, model={}, dur={}ms, text_len={}";
constexpr std::string_view kFailedLine = "[help-me-do] failed: code={}, message_len={}, fallback=base_result";

// Each failure text opens with a code and ": ", the shape split_error_code takes apart; a text
// that lost it would be reported under kUnknownErrorCode. kRefusedText gets its code from the
// answer instead.
constexpr std::string_view kClientFailed = "ERR_HMD_103: HTTP client 创建失败: {}";
constexpr std::string_view kTimedOut = "ERR_HMD_101: /help-me-do 请求超时 ({}s)";
constexpr std::string_view kUnreachable = "ERR_HMD_103: 代理服务不可达";
constexpr std::string_view kRequestFailed = "ERR_HMD_103: /help-me-do 请求失败: {}";
constexpr std::string_view kUnreadable = "ERR_HMD_102: 响应解析失败 (HTTP {}): {}";
constexpr std::string_view kEmptyText = "ERR_HMD_102: /help-me-do 返回空文本";
constexpr std::string_view kRefusedText = "{}: HTTP {} {}";

constexpr std::string_view kRefusedCode = "ERR_HMD_100";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kDegradedProvider = "fallback";
constexpr std::string_view kDegradedModel = "friendly_unavailable";
constexpr std::string_view kErrorPrefix = "ERR_";
constexpr std::string_view kCodeSeparator = ": ";
// A code is longer than the bare prefix and three more characters.
constexpr std::size_t kShortestCodeBytes = 8;

// Both limits are exclusive: 79 characters still get 20 s, 80 to 199 get 30 s, and 200 or more get
// 45 s.
constexpr std::size_t kShortInstructionChars = 80;
constexpr std::size_t kMediumInstructionChars = 200;
constexpr auto kShortTimeout = 20s;
constexpr auto kMediumTimeout = 30s;
constexpr auto kLongTimeout = 45s;

struct Answer {
  std::string text;
  std::string provider;
  std::optional<std::string> model;
  std::uint64_t duration_ms = 0;
  bool needs_card = false;
};

// The answer, or the error text of its failure.
using Read = std::variant<Answer, std::string>;

// Success is decided by the body's ok field, not by the HTTP status, which only appears in error
// texts. A refusal that still brings readable text is returned as an Answer too, so the task
// completes with that text instead of falling back to the transcript.
Read read_answer(int status, std::string_view body) {
  auto parsed = model::deserialize_help_me_do_response(body);
  if (!parsed) return fmt::format(fmt::runtime(kUnreadable), status, base::json::redact_fault_values(parsed.error()));
  const model::HelpMeDoResponse& r = *parsed;
  if (r.ok) {
    // The trimmed view points into the parsed response, so the Answer below takes its own copy
    // before the response goes out of scope.
    const std::string_view text = r.text ? base::utf8::trim(*r.text) : std::string_view{};
    if (text.empty()) return std::string(kEmptyText);
    if (r.route_override_reason) {
      base::log_linef(fmt::runtime(kRouteOverrideLine), base::log_safe(*r.route_override_reason));
    }
    return Answer{std::string(text), r.provider.value_or(std::string(kUnknown)),
                  r.model.value_or(std::string(kUnknown)), r.duration_ms.value_or(0), r.needs_card};
  }
  const std::string code = r.error_code.value_or(std::string(kRefusedCode));
  // On a refusal, text takes precedence over message whenever it is present.
  const std::optional<std::string>& candidate = r.text ? r.text : r.message;
  const std::string_view text = candidate ? base::utf8::trim(*candidate) : std::string_view{};
  if (text.empty()) {
    // With nothing to show the user, the status line is the explanation: status 502 without an
    // error code gives "ERR_HMD_100: HTTP 502 Bad Gateway".
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return fmt::format(fmt::runtime(kRefusedText), code, status, std::string_view(reason.data(), reason.size()));
  }
  if (r.route_override_reason) {
    base::log_linef(fmt::runtime(kDegradedRouteLine), base::log_safe(*r.route_override_reason));
  }
  return Answer{std::string(text), r.provider.value_or(std::string(kDegradedProvider)),
                r.model.value_or(std::string(kDegradedModel)), r.duration_ms.value_or(0), r.needs_card};
}

std::string transport_failure(const HttpError& error, base::Clock::duration timeout) {
  // The time-out is tested first, so an error that also fits a later case is still reported with
  // the limit that ran out.
  if (error.is_timeout()) {
    return fmt::format(fmt::runtime(kTimedOut), std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  // A body that could not be read gets the same text as one that could not be parsed, since a
  // status is known in both cases.
  if (error.stage == HttpFailureStage::Body) return fmt::format(fmt::runtime(kUnreadable), error.status, error.message);
  if (error.is_connect()) return std::string(kUnreachable);
  return fmt::format(fmt::runtime(kRequestFailed), error.message);
}

// Logs the code and only the length of the message, then builds the failed event with the job's
// base text as the fallback result. The log line has to come before code and message are moved
// away.
HelpMeDoOutcome failure(const HelpMeDoJob& job, std::string_view error_text) {
  auto [code, message] = split_error_code(error_text);
  base::log_linef(fmt::runtime(kFailedLine), base::log_safe(code), base::utf8::count_scalars(message));
  return worker::HelpMeDoFailed{job.task_id, job.base_text, std::move(code), std::move(message)};
}

// Keeps the joined URL at a single slash: "/v1//" becomes "/v1", and kHelpMeDoPath brings its own
// leading slash.
std::string without_trailing_slash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

base::Clock::duration help_me_do_timeout(std::string_view instruction) {
  // Scalars are counted, not bytes, so 30 Chinese characters (90 bytes) still fall under the short
  // limit.
  const std::size_t chars = base::utf8::count_scalars(instruction);
  if (chars < kShortInstructionChars) return kShortTimeout;
  if (chars < kMediumInstructionChars) return kMediumTimeout;
  return kLongTimeout;
}

// Copies out of the job rather than moving, because the same job is needed again if the request
// fails.
std::string help_me_do_request_body(const HelpMeDoJob& job) {
  model::HelpMeDoRequest request;
  request.trace_id = job.trace_id;
  request.task_id = job.task_id;
  request.instruction = job.instruction;
  request.skill_hint = job.skill_route.skill_hint;
  request.route_confidence = job.skill_route.confidence;
  request.route_reasons = job.skill_route.reasons;
  request.context.app_name = job.app_name;
  request.context.window_title = job.window_title;
  if (!job.captured_items.empty()) request.context.text_items = job.captured_items;
  request.output = model::HelpMeDoOutputHint{job.skill_route.preferred_result, std::nullopt};
  return model::serialize_help_me_do_request(request);
}

std::pair<std::string, std::string> split_error_code(std::string_view text) {
  // The code may stand anywhere in the text; whatever precedes it is dropped only when the code is
  // followed by ": ".
  const std::size_t start = text.find(kErrorPrefix);
  if (start == std::string_view::npos) return {std::string(kUnknownErrorCode), std::string(text)};
  const std::string_view rest = text.substr(start);
  const std::size_t separator = rest.find(kCodeSeparator);
  // The space test rejects a separator that belongs to later prose: in "ERR_HMD_101 failed: x" the
  // ": " comes after a space, so the text is left to the token rule below.
  if (separator != std::string_view::npos && separator >= kShortestCodeBytes &&
      rest.substr(0, separator).find(' ') == std::string_view::npos) {
    return {std::string(rest.substr(0, separator)), std::string(rest.substr(separator + kCodeSeparator.size()))};
  }
  // Here the code is the run up to the first space, and the message stays the whole text, as
  // nothing marks where it would begin.
  const std::string_view token = rest.substr(0, rest.find(' '));
  if (token.size() >= kShortestCodeBytes) return {std::string(token), std::string(text)};
  return {std::string(kUnknownErrorCode), std::string(text)};
}

// Job and backend are taken by value so they live in the coroutine frame across the suspension.
// The raw pointers in backend are read only once the coroutine runs, so their targets must live
// until the request has been built.
boost::asio::awaitable<HelpMeDoOutcome> call_help_me_do(HelpMeDoJob job, HelpMeDoBackend backend) {
  base::log_linef(fmt::runtime(kStartLine), job.trace_id, job.task_id, job.instruction.size());
  const std::string url = without_trailing_slash(job.api_base_url) + std::string(kHelpMeDoPath);
  const base::Clock::duration timeout = help_me_do_timeout(job.instruction);

  HttpClientOptions options;
  options.request_timeout = timeout;
  options.thread_name = "help-me-do";
  auto made = backend.make_client ? backend.make_client(std::move(options)) : HttpClient::create(std::move(options));
  if (!made) co_return failure(job, fmt::format(fmt::runtime(kClientFailed), made.error()));
  // Held in the frame while send is awaited, so the client outlives its own request.
  std::shared_ptr<HttpClient> client = std::move(*made);

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.header("Content-Type", "application/json");
  request.body = help_me_do_request_body(job);
  request = add_voice_proxy_auth(std::move(request), backend.access ? *backend.access : backend_access(),
                                 backend.users ? *backend.users : proxy_user_token_store());

  HttpResult result = co_await client->send(std::move(request));
  // Only transport trouble ends here; an HTTP error status with a readable body goes on to
  // read_answer.
  if (!result.ok()) co_return failure(job, transport_failure(result.error(), timeout));

  Read read = read_answer(result.response().status, result.response().body);
  if (auto* error = std::get_if<std::string>(&read)) co_return failure(job, *error);
  Answer& answer = std::get<Answer>(read);
  // Provider and model are the backend's words: a line break in them must not forge a line.
  base::log_linef(fmt::runtime(kSuccessLine), base::log_safe(answer.provider),
                  base::log_safe(answer.model.value_or("")), answer.duration_ms, answer.text.size());
  // A selected-text operation asks for the card even when the backend did not.
  co_return worker::HelpMeDoCompleted{job.task_id,
                                      std::move(answer.text),
                                      std::move(answer.provider),
                                      std::move(answer.model),
                                      answer.duration_ms,
                                      answer.needs_card || job.selected_text_operation};
}

boost::asio::awaitable<void> request_help_me_do(HelpMeDoJob job, HelpMeDoBackend backend,
                                                model::runtime::RuntimeSender sender) {
  HelpMeDoOutcome outcome = co_await call_help_me_do(std::move(job), backend);
  // Either event type is wrapped the same way, moved out of the variant so the answer text is not
  // copied.
  model::runtime::RuntimeCommand command = std::visit(
      [](auto& event) { return model::runtime::RuntimeCommand(model::runtime::WorkerEvent(std::move(event))); },
      outcome);
  // A closed channel means the runtime is gone; the answer has nowhere to go.
  (void)co_await sender.send(std::move(command));
}

}  // namespace voxella::core
