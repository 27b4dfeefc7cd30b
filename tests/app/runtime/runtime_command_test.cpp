/*
 * Checks the command type carried by the runtime's channel and how a full or closed channel
 * answers its senders. The first two tests are tables over sample commands: which label each gets
 * and whether it yields a task trace id. The other two build a real channel, bring it into the
 * full or closed state, and set the non-waiting send, which drops the command and logs it, against
 * sends that wait or return an error.
 */
#include "app/runtime/runtime_command.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "base/log.h"

namespace voxella::app::runtime {
namespace {

TEST(RuntimeCommand, KindLabelsFollowVariantOrderAndAreUnique) {
  struct Case {
    RuntimeCommand command;
    std::string_view label;
  };
  const Case cases[] = {
      {user::MainKeyDown{}, "user.main_key_down"},
      {user::RoleCaptureStart{CaptureRole::Translate}, "user.role_capture_start"},
      {user::AutoDictSendIntent{true, {}}, "user.auto_dict_send_intent"},
      {worker::AsrFinal{}, "worker.asr_final"},
      {worker::Injected{"x", 1}, "worker.injected"},
      {worker::Failed{"trace-1", "ERR_ASR_009", "m"}, "worker.failed"},
      {internal::StartHoldThresholdElapsed{"trace-1"}, "internal.start_hold_threshold_elapsed"},
      {internal::AutoDictCacheSnapshot{}, "internal.auto_dict_cache_snapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_label(c.command), c.label);

  std::set<std::string_view> all;
  // The three loops share one set, so a label repeated in another group fails as well. The prefix
  // is tested first, so a label with a wrong prefix is not inserted and also lowers the total
  // checked below.
  for (auto l : kUserCommandLabels) EXPECT_TRUE(l.starts_with("user.") && all.insert(l).second) << l;
  for (auto l : kWorkerEventLabels) EXPECT_TRUE(l.starts_with("worker.") && all.insert(l).second) << l;
  for (auto l : kInternalCommandLabels) EXPECT_TRUE(l.starts_with("internal.") && all.insert(l).second) << l;
  EXPECT_EQ(all.size(), 32U);
}

TEST(RuntimeCommand, TaskTraceIdOnlyForPerTaskResults) {
  struct Case {
    RuntimeCommand command;
    std::optional<std::string_view> trace;
  };
  // Holding a string is not enough to yield an id: HelpMeDoCompleted carries "hmd-task-1" and
  // Injected carries "t", yet both must give nullopt.
  const Case cases[] = {
      {worker::AsrFinal{"trace-a", {}, {}, {}}, "trace-a"},
      {worker::Failed{"trace-b", "c", "m"}, "trace-b"},
      {worker::Organized{"trace-c", "t", "p", "l", {}, {}}, "trace-c"},
      {worker::ShortOrganized{"trace-d", "t", {}, {}, {}}, "trace-d"},
      {worker::TranslationFailed{"trace-e", "t", "c", "m"}, "trace-e"},
      {internal::RecordingTimeout{"trace-f"}, "trace-f"},
      {internal::EnableAudioDuckingDeferred{"trace-g"}, "trace-g"},
      {worker::HelpMeDoCompleted{"hmd-task-1", "t", "p", {}, 1, false}, std::nullopt},
      {worker::Injected{"t", 1}, std::nullopt},
      {user::RoleCaptureStop{}, std::nullopt},
      {internal::ResultCardReady{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(task_trace_id(c.command), c.trace) << kind_label(c.command);
}

TEST(RuntimeChannel, FullChannelDropsHookCommandButWorkerWaits) {
  auto [sender, receiver] = make_runtime_channel();
  // The checks below rely on a channel filled to exactly its capacity, so a send refused early
  // ends the test here.
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i) {
    ASSERT_EQ(send_without_waiting(sender, user::UndoKeyPressed{}, "[hotkey]"), base::TrySendStatus::Sent);
  }

  base::CapturedLines lines;
  EXPECT_EQ(send_without_waiting(sender, user::RoleCaptureStart{CaptureRole::Speak}, "[hotkey]"),
            base::TrySendStatus::Full);
  EXPECT_TRUE(lines.contains("[hotkey] runtime channel full, command dropped: kind=user.role_capture_start"));

  // A worker's send is queued behind the full buffer instead of being lost.
  std::promise<boost::system::error_code> sent;
  sender.async_send(worker::ShortOrganized{"trace-1", "done", {}, {}, {}},
                    [&sent](boost::system::error_code ec) { sent.set_value(ec); });
  EXPECT_EQ(receiver.waiting_senders(), 1U);

  std::size_t undo_count = 0;
  std::optional<RuntimeCommand> last;
  // Each receive frees a slot, which lets the waiting worker send go through. The loop therefore
  // yields capacity + 1 commands and last ends up holding the worker's.
  while (auto c = receiver.try_recv()) {
    if (c->is<user::UndoKeyPressed>()) ++undo_count;
    last = std::move(c);
  }
  EXPECT_EQ(undo_count, kRuntimeChannelCapacity);
  ASSERT_TRUE(last && last->is<worker::ShortOrganized>());
  EXPECT_EQ(last->get_if<worker::ShortOrganized>()->text, "done");
  // An error code of zero converts to false, meaning the send succeeded. get() blocks until the
  // handler has run, so it comes after the drain.
  EXPECT_FALSE(sent.get_future().get());
}

TEST(RuntimeChannel, ClosedChannelDropsWithClosedLine) {
  auto [sender, receiver] = make_runtime_channel();
  { auto gone = std::move(receiver); }
  // The receiver was moved into a local of the block above and destroyed with it, which closes the
  // channel.
  base::CapturedLines lines;
  EXPECT_EQ(send_without_waiting(sender, user::RoleCaptureBusyHint{}, "[mouse]"), base::TrySendStatus::Closed);
  EXPECT_TRUE(lines.contains("[mouse] runtime channel closed, command dropped: kind=user.role_capture_busy_hint"));
  EXPECT_FALSE(sender.send_blocking(user::ResumeInsert{}).ok());
}

}  // namespace
}  // namespace voxella::app::runtime
