/*
 * Turns page calls into runtime commands and queues them. A command body reads its arguments from
 * the call, builds one RuntimeCommand value and hands it to send with the failure text that names
 * that command. send waits on the runtime channel and turns the outcome into null or that text.
 * Only replace_selection can refuse its input before anything is queued.
 */
#include "app/commands/handoff_commands.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace voxella::app::commands {
namespace {

namespace user = runtime::user;
namespace internal = runtime::internal;

// Each text has one placeholder, which send fills with the channel's error. Nothing ties a text to
// its command, so a new command must pass its own.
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
  // The awaitable is a named local, so the moved command does not sit in a temporary inside the
  // co_await; sender is declared before it and so outlives it.
  auto sending = sender.send(std::move(command));
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::Errf(failure, sent.error());
  co_return std::string(kNullAnswer);
}

}  // namespace

runtime::RuntimeCommand followup_command(bool start, std::optional<bool> cancel, std::string_view intent) {
  // The order of the tests is the precedence: start=true with cancel=true gives RoleCaptureCancel,
  // start=false with cancel absent gives RoleCaptureStop. An absent cancel counts as false.
  if (cancel.value_or(false)) return user::RoleCaptureCancel{};
  if (!start) return user::RoleCaptureStop{};
  // The intent matters only to a start. Ask stands unless one of the two exact matches replaces
  // it, so "Speak" with a capital still asks.
  runtime::CaptureRole role = runtime::CaptureRole::Ask;
  if (intent == kIntentSpeak) role = runtime::CaptureRole::Speak;
  if (intent == kIntentTranslate) role = runtime::CaptureRole::Translate;
  return user::RoleCaptureStart{role};
}

// Each body names its command before the co_await: g++ 12 destroys temporaries inside a co_await
// expression twice.
boost::asio::awaitable<Answer> resume_insert(Call& call) {
  runtime::RuntimeCommand command = user::ResumeInsert{};
  co_return co_await send(call, std::move(command), kSendResumeInsertFailed);
}

boost::asio::awaitable<Answer> replace_selection(Call& call) {
  const std::string& task_id = call.text("taskId");
  // The trim serves this test alone: an id of blanks is refused, while an accepted id is queued
  // untrimmed, just as the page sent it.
  if (base::utf8::trim(task_id).empty()) co_return base::Err(std::string(kTaskIdRequired));
  runtime::RuntimeCommand command = user::ReplaceSelection{task_id};
  co_return co_await send(call, std::move(command), kSendReplaceSelectionFailed);
}

boost::asio::awaitable<Answer> prepare_agent_insert(Call& call) {
  runtime::RuntimeCommand command = user::PrepareAgentInsert{call.text("taskId"), call.text("text")};
  co_return co_await send(call, std::move(command), kSendPrepareAgentInsertFailed);
}

boost::asio::awaitable<Answer> agent_card_followup_capture(Call& call) {
  runtime::RuntimeCommand command =
      followup_command(call.flag("start"), call.optional_flag("cancel"), call.text("intent"));
  co_return co_await send(call, std::move(command), kSendFollowupFailed);
}

boost::asio::awaitable<Answer> dismiss_pending_insert(Call& call) {
  runtime::RuntimeCommand command = user::DismissPendingInsert{};
  co_return co_await send(call, std::move(command), kSendDismissFailed);
}

boost::asio::awaitable<Answer> notify_result_card_ready(Call& call) {
  // The two notify commands queue values from the internal namespace, not user, yet they share the
  // same send and channel.
  runtime::RuntimeCommand command = internal::ResultCardReady{};
  co_return co_await send(call, std::move(command), kSendCardReadyFailed);
}

boost::asio::awaitable<Answer> notify_result_card_closed(Call& call) {
  runtime::RuntimeCommand command = internal::ResultCardClosed{};
  co_return co_await send(call, std::move(command), kSendCardClosedFailed);
}

}  // namespace voxella::app::commands
