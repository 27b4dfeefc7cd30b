#include "app/commands/handoff_commands.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace voxella::app::commands {
namespace {

namespace user = runtime::user;
namespace internal = runtime::internal;

constexpr std::string_view kSendResumeInsertFailed = "发送 ResumeInsert 失败: {}";
constexpr std::string_view kSendReplaceSelectionFailed = "发送 ReplaceSelection 失败: {}";
constexpr std::string_view kSendPrepareAgentInsertFailed = "发送 PrepareAgentInsert 失败: {}";
constexpr std::string_view kSendFollowupFailed = "发送追问 RoleCapture 失败: {}";
constexpr std::string_view kSendDismissFailed = "发送 DismissPendingInsert 失败: {}";
constexpr std::string_view kSendCardReadyFailed = "发送 ResultCardReady 失败: {}";
constexpr std::string_view kSendCardClosedFailed = "发送 ResultCardClosed 失败: {}";
constexpr std::string_view kTaskIdRequired = "task_id is required";
constexpr std::string_view kIntentSpeak = "speak";
constexpr std::string_view kIntentTranslate = "translate";

// Waits for room; a closed channel is the only failure. The sender is a clone, so the call holds
// no lock while it waits.
boost::asio::awaitable<Answer> send(Call& call, runtime::RuntimeCommand command, std::string_view failure) {
  runtime::RuntimeSender sender = call.services->runtime_sender;
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return base::Errf(failure, sent.error());
  co_return std::string(kNullAnswer);
}

}  // namespace

runtime::RuntimeCommand followup_command(bool start, std::optional<bool> cancel, std::string_view intent) {
  if (cancel.value_or(false)) return user::RoleCaptureCancel{};
  if (!start) return user::RoleCaptureStop{};
  runtime::CaptureRole role = runtime::CaptureRole::Ask;
  if (intent == kIntentSpeak) role = runtime::CaptureRole::Speak;
  if (intent == kIntentTranslate) role = runtime::CaptureRole::Translate;
  return user::RoleCaptureStart{role};
}

boost::asio::awaitable<Answer> resume_insert(Call& call) {
  co_return co_await send(call, user::ResumeInsert{}, kSendResumeInsertFailed);
}

boost::asio::awaitable<Answer> replace_selection(Call& call) {
  const std::string& task_id = call.text("taskId");
  if (base::utf8::trim(task_id).empty()) co_return base::Err(std::string(kTaskIdRequired));
  co_return co_await send(call, user::ReplaceSelection{task_id}, kSendReplaceSelectionFailed);
}

boost::asio::awaitable<Answer> prepare_agent_insert(Call& call) {
  co_return co_await send(call, user::PrepareAgentInsert{call.text("taskId"), call.text("text")},
                          kSendPrepareAgentInsertFailed);
}

boost::asio::awaitable<Answer> agent_card_followup_capture(Call& call) {
  co_return co_await send(call, followup_command(call.flag("start"), call.optional_flag("cancel"), call.text("intent")),
                          kSendFollowupFailed);
}

boost::asio::awaitable<Answer> dismiss_pending_insert(Call& call) {
  co_return co_await send(call, user::DismissPendingInsert{}, kSendDismissFailed);
}

boost::asio::awaitable<Answer> notify_result_card_ready(Call& call) {
  co_return co_await send(call, internal::ResultCardReady{}, kSendCardReadyFailed);
}

boost::asio::awaitable<Answer> notify_result_card_closed(Call& call) {
  co_return co_await send(call, internal::ResultCardClosed{}, kSendCardClosedFailed);
}

}  // namespace voxella::app::commands
