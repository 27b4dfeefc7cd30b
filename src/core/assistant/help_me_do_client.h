#pragma once
// The HelpMeDo proxy request: one POST {API base}/help-me-do for a task whose plan the local
// router could not serve, turned into exactly one worker event for the runtime (HelpMeDoCompleted,
// or HelpMeDoFailed carrying the locally cleaned transcript). A job of its own on the async
// runtime: it holds no lock, shares only the channel sender, makes no retry, and is not cancelled
// when the user cancels the task (the runtime drops the late answer). No line it writes carries
// the instruction, a captured text or the answer, only their lengths.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime/clock.h"
#include "core/assistant/intent_router.h"
#include "core/backend/backend_access.h"
#include "core/backend/http_client.h"
#include "core/backend/proxy_user_token.h"
#include "model/help_me_do_records.h"
#include "model/runtime/runtime_command.h"

namespace voxella::core {

inline constexpr std::string_view kHelpMeDoPath = "/help-me-do";
inline constexpr std::string_view kUnknownErrorCode = "ERR_HMD_999";

// What the dispatch hands to one request.
struct HelpMeDoJob {
  std::string trace_id;  // of the voice task
  std::string task_id;   // the HelpMeDo task
  std::string instruction;
  std::string api_base_url;
  SkillRoute skill_route;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::vector<model::CapturedTextItem> captured_items;  // as captured; none: left out of the body
  std::string base_text;                                // the transcript after the local rules: the answer of a failure
  bool selected_text_operation = false;
};

// Builds the client of one request with the given options.
using HelpMeDoClientFactory = std::function<base::Result<std::shared_ptr<HttpClient>>(HttpClientOptions)>;

// Where the request goes and what it carries beside the body.
struct HelpMeDoBackend {
  const BackendAccess* access = nullptr;        // the voice-proxy headers; none: backend_access()
  ProxyUserTokenStore* users = nullptr;         // none: proxy_user_token_store()
  HelpMeDoClientFactory make_client = nullptr;  // none: HttpClient::create
};

// The time-out that bounds the whole request, by the instruction's length in characters.
base::Clock::duration help_me_do_timeout(std::string_view instruction);

// The JSON body of the request.
std::string help_me_do_request_body(const HelpMeDoJob& job);

// Splits an error text into its code and message ("ERR_HMD_101: x" → "ERR_HMD_101", "x"); a text
// without a usable code gives "ERR_HMD_999" and the whole text.
std::pair<std::string, std::string> split_error_code(std::string_view text);

// The one event a request ends with.
using HelpMeDoOutcome = std::variant<model::runtime::worker::HelpMeDoCompleted, model::runtime::worker::HelpMeDoFailed>;

// Makes the request and reads its answer.
boost::asio::awaitable<HelpMeDoOutcome> call_help_me_do(HelpMeDoJob job, HelpMeDoBackend backend);

// The job: call_help_me_do, then its event into the runtime channel, waiting for room; dropped
// when the channel is closed.
boost::asio::awaitable<void> request_help_me_do(HelpMeDoJob job, HelpMeDoBackend backend,
                                                model::runtime::RuntimeSender sender);

}  // namespace voxella::core
