#pragma once
// The correction analysis call: after the user corrected a text the program inserted and sent it,
// the backend is asked whether the correction teaches a dictionary term (POST
// {base}/auto-dictionary/analyze), and its answer must pass a local acceptance check before
// anything is written. One call per candidate, never retried, bounded by 3800 ms on the project
// clock for the whole exchange; every failure ends in one error class for the caller's log line.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "model/rewrite_records.h"

namespace voxella::core {

inline constexpr std::string_view kAnalyzePath = "/auto-dictionary/analyze";
inline constexpr base::Clock::duration kAnalyzeTimeout = std::chrono::milliseconds{3800};
// The confidence a learning run asks of an answer.
inline constexpr float kLearnMinConfidence = 0.75f;

// What made the user's text leave: the program's send action or an Enter typed by the user.
enum class AutoDictTrigger { BellwickSendAction, KeyboardSendIntent };
// "bellwick_send_action" or "keyboard_send_intent".
std::string_view auto_dict_trigger_name(AutoDictTrigger trigger);

// The request body; the cursor keys are left out when absent, never sent as null.
struct AnalyzeRequest {
  std::string trace_id;
  std::string app_name;
  std::string window_title;
  std::string original_inserted_text;
  std::string current_input_text;
  std::optional<std::string> cursor_before;
  std::optional<std::string> cursor_after;
  AutoDictTrigger trigger_reason = AutoDictTrigger::KeyboardSendIntent;
};
std::string serialize_analyze_request(const AnalyzeRequest& request);

enum class AnalyzeError { HttpTimeout, HttpConnect, HttpStatus, BadResponse, BuildClient, Other };
// The class's log name: http_timeout, http_connect, http_status, bad_response, build_client, other.
std::string_view analyze_error_name(AnalyzeError error);

using AnalyzeOutcome = std::variant<model::AnalyzeResponse, AnalyzeError>;

// The client of one call; an error text when none can be had.
using AnalyzeClientSource = std::function<base::Result<std::shared_ptr<HttpClient>>()>;

// Where the call goes and what it carries beside the body.
struct CorrectionBackend {
  AnalyzeClientSource client = nullptr;  // none: the process's shared client
  const BackendAccess* access = nullptr;  // none: backend_access()
  ProxyUserTokenStore* users = nullptr;   // none: proxy_user_token_store()
};

// One POST with the voice-proxy headers and a JSON body; the answer or its error class. A status
// outside 200-299 is http_status without its body being read.
boost::asio::awaitable<AnalyzeOutcome> analyze_correction(std::string base_url, AnalyzeRequest request,
                                                         CorrectionBackend backend = {});

// The log bucket of a confidence: "low", "medium", "high" or "very_high" (32-bit bounds 0.5,
// 0.75, 0.9; a bound belongs to the bucket above it).
std::string_view confidence_bucket(float confidence);

// Why an answer's term is not taken, in the order they are tested.
enum class TermRejection {
  ModelLearnFalse,
  ConfidenceTooLow,
  TermEmpty,
  TermLengthOutOfRange,
  TermPurePunct,
  TermPureDigits,
  TermUrlLike,
  TermCodeLike,
};
// model_learn_false, confidence_too_low, term_empty, term_length_out_of_range, term_pure_punct,
// term_pure_digits, term_url_like, term_code_like.
std::string_view term_rejection_name(TermRejection rejection);

// The trimmed term of an answer worth learning, or the first reason against it: the model said
// no, too little confidence, no term, fewer than 2 or more than 32 characters, only ASCII
// punctuation and white space, only ASCII digits, an address, or code.
std::variant<std::string, TermRejection> validate_learned_term(const model::AnalyzeResponse& answer,
                                                               float min_confidence);

}  // namespace voxella::core
