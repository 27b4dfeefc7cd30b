/*
 * Asks the backend what a user's correction means and decides locally whether its answer may
 * become a dictionary term. analyze_correction serializes the request, posts it through the given
 * or the process-wide client, and ends in either a parsed answer or one AnalyzeError.
 * validate_learned_term then takes such an answer and returns the trimmed term or the first reason
 * against it. The remaining public functions turn enum values and confidences into fixed labels,
 * which carry none of the user's text.
 */
#include "core/refine/correction_analysis.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete
// pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "base/json/writer.h"
#include "base/utf8.h"
#include "core/backend/proxy_auth.h"

namespace voxella::core {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJsonContentType = "application/json";
constexpr int kFirstSuccessStatus = 200;
constexpr int kLastSuccessStatus = 299;

constexpr float kMediumConfidence = 0.5f;
constexpr float kHighConfidence = 0.75f;
constexpr float kVeryHighConfidence = 0.9f;

// Both bounds are inclusive and count Unicode scalars of the trimmed term, not bytes.
constexpr std::size_t kMinTermChars = 2;
constexpr std::size_t kMaxTermChars = 32;
constexpr std::string_view kUrlSchemeMark = "://";
constexpr std::string_view kUrlHostPrefix = "www.";
// A semicolon counts only with a line break right after it, so "a;b" is not code-like.
constexpr std::string_view kCodeMarks[] = {"()", "{}", ";\n"};

bool is_success(int status) { return status >= kFirstSuccessStatus && status <= kLastSuccessStatus; }

std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The four ranges are the printable ASCII characters other than space, digits and letters;
// punctuation outside ASCII does not count.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// True for an empty text, so callers must rule that out first. next_scalar moves pos forward,
// which is why the loop has no step of its own.
template <class Predicate>
bool every_scalar(std::string_view text, Predicate keep) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!keep(base::utf8::next_scalar(text, pos))) return false;
  }
  return true;
}

AnalyzeError transport_error(const HttpError& error) {
  // Tested before the timeout, so a failure while reading the body is classed by the status
  // already received: 200 gives BadResponse, 500 gives HttpStatus, just as a complete 500 answer
  // would.
  if (error.stage == HttpFailureStage::Body) {
    // The head arrived; only its body could not be read.
    return is_success(error.status) ? AnalyzeError::BadResponse : AnalyzeError::HttpStatus;
  }
  if (error.is_timeout()) return AnalyzeError::HttpTimeout;
  if (error.is_connect()) return AnalyzeError::HttpConnect;
  return AnalyzeError::Other;
}

// Aliasing an empty owner yields a non-null pointer without a control block: dropping the last
// copy deletes nothing, yet the null test in analyze_correction still sees a client.
base::Result<std::shared_ptr<HttpClient>> shared_client() {
  // The shared client lives for the whole process; the pointer owns nothing.
  return std::shared_ptr<HttpClient>(std::shared_ptr<HttpClient>{}, &shared_http_client());
}

}  // namespace

// These strings are sent as trigger_reason and differ from the log labels "bellwick_send" and
// "kbd_send".
std::string_view auto_dict_trigger_name(AutoDictTrigger trigger) {
  switch (trigger) {
    case AutoDictTrigger::BellwickSendAction:
      return "bellwick_send_action";
    case AutoDictTrigger::KeyboardSendIntent:
      break;
  }
  return "keyboard_send_intent";
}

std::string serialize_analyze_request(const AnalyzeRequest& r) {
  std::string out;
  base::json::ObjectWriter w(out);
  w.field("trace_id", r.trace_id)
      .field("app_name", r.app_name)
      .field("window_title", r.window_title)
      .field("original_inserted_text", r.original_inserted_text)
      .field("current_input_text", r.current_input_text)
      .field_if_present("cursor_before", r.cursor_before)
      .field_if_present("cursor_after", r.cursor_after)
      .field("trigger_reason", auto_dict_trigger_name(r.trigger_reason));
  // The writer fills `out` by reference, so the object has to be closed before `out` is returned.
  w.end();
  return out;
}

std::string_view analyze_error_name(AnalyzeError error) {
  switch (error) {
    case AnalyzeError::HttpTimeout:
      return "http_timeout";
    case AnalyzeError::HttpConnect:
      return "http_connect";
    case AnalyzeError::HttpStatus:
      return "http_status";
    case AnalyzeError::BadResponse:
      return "bad_response";
    case AnalyzeError::BuildClient:
      return "build_client";
    case AnalyzeError::Other:
      break;
  }
  return "other";
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension. Each unset member of `backend` falls back to its process-wide counterpart.
boost::asio::awaitable<AnalyzeOutcome> analyze_correction(std::string base_url, AnalyzeRequest request,
                                                         CorrectionBackend backend) {
  auto client = backend.client ? backend.client() : shared_client();
  // Covers both a failed client creation and a null client, before anything is serialized or sent.
  if (!client || !*client) co_return AnalyzeError::BuildClient;

  HttpRequest http;
  http.method = "POST";
  http.url = without_trailing_slashes(base_url) + std::string(kAnalyzePath);
  http.header(std::string(kContentType), std::string(kJsonContentType));
  http.body = serialize_analyze_request(request);
  // Covers connecting, sending and reading the whole answer.
  http.timeout = kAnalyzeTimeout;
  // Nothing below reads the body of a non-success answer; its status alone decides.
  http.skip_failed_body = true;
  http = add_voice_proxy_auth(std::move(http), backend.access ? *backend.access : backend_access(),
                              backend.users ? *backend.users : proxy_user_token_store());

  // The local `client` keeps its shared pointer for as long as the send is suspended.
  HttpResult result = co_await (*client)->send(std::move(http));
  if (!result.ok()) co_return transport_error(result.error());
  if (!is_success(result.response().status)) co_return AnalyzeError::HttpStatus;
  base::Result<model::AnalyzeResponse> parsed = model::deserialize_analyze_response(result.response().body);
  if (!parsed) co_return AnalyzeError::BadResponse;
  co_return std::move(parsed).value();
}

// A bound belongs to the bucket above it: 0.5 is "medium", 0.75 "high" and 0.9 "very_high".
std::string_view confidence_bucket(float confidence) {
  if (confidence < kMediumConfidence) return "low";
  if (confidence < kHighConfidence) return "medium";
  if (confidence < kVeryHighConfidence) return "high";
  return "very_high";
}

std::string_view term_rejection_name(TermRejection rejection) {
  switch (rejection) {
    case TermRejection::ModelLearnFalse:
      return "model_learn_false";
    case TermRejection::ConfidenceTooLow:
      return "confidence_too_low";
    case TermRejection::TermEmpty:
      return "term_empty";
    case TermRejection::TermLengthOutOfRange:
      return "term_length_out_of_range";
    case TermRejection::TermPurePunct:
      return "term_pure_punct";
    case TermRejection::TermPureDigits:
      return "term_pure_digits";
    case TermRejection::TermUrlLike:
      return "term_url_like";
    case TermRejection::TermCodeLike:
      break;
  }
  return "term_code_like";
}

// The order of the tests decides which reason is reported: "7" fails on length before the digit
// test sees it, while " 42 " is trimmed to "42", passes the length test and is rejected as pure
// digits.
std::variant<std::string, TermRejection> validate_learned_term(const model::AnalyzeResponse& answer,
                                                               float min_confidence) {
  if (!answer.learn) return TermRejection::ModelLearnFalse;
  if (answer.confidence < min_confidence) return TermRejection::ConfidenceTooLow;
  // A missing term is treated like a blank one. The view points into `answer`, so the accepted
  // term is copied on return.
  const std::string_view term = answer.term ? base::utf8::trim(*answer.term) : std::string_view{};
  if (term.empty()) return TermRejection::TermEmpty;
  const std::size_t chars = base::utf8::count_scalars(term);
  if (chars < kMinTermChars || chars > kMaxTermChars) return TermRejection::TermLengthOutOfRange;
  // The empty term is already gone here; every_scalar would otherwise report it as punctuation.
  if (every_scalar(term, [](char32_t c) { return is_ascii_punctuation(c) || base::utf8::is_white_space(c); })) {
    return TermRejection::TermPurePunct;
  }
  // Only ASCII digits count, and one other character is enough to pass: "3.5" is neither pure
  // punctuation nor pure digits.
  if (every_scalar(term, [](char32_t c) { return c >= U'0' && c <= U'9'; })) return TermRejection::TermPureDigits;
  // The scheme mark counts anywhere in the term, the host prefix only at its start.
  if (term.find(kUrlSchemeMark) != std::string_view::npos || term.starts_with(kUrlHostPrefix)) {
    return TermRejection::TermUrlLike;
  }
  if (std::any_of(std::begin(kCodeMarks), std::end(kCodeMarks),
                  [&](std::string_view mark) { return term.find(mark) != std::string_view::npos; })) {
    return TermRejection::TermCodeLike;
  }
  return std::string(term);
}

}  // namespace voxella::core
