/*
 * Checks the labels and trace ids of runtime commands, then the bounded channel that carries those
 * commands from hook threads, workers and the watcher to a single receiver. The full-channel tests
 * queue commands without receiving, make a further send in the way under test, and compare its
 * status, the receiver's drop count and the captured log lines. A drop on a full channel is
 * counted at the send, but its line, if it has one, comes out only when the receiving side calls
 * write_dropped_command_lines. The last test gives up this fixed order for real threads and checks
 * totals instead.
 */
#include "model/runtime/runtime_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace voxella::model::runtime {
namespace VOXELLA_FILE_LOCAL {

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

  // One set takes the labels of all three lists, so insert(l).second is false for a label repeated
  // within a list or across two of them. The prefix is tested first, and a label with the wrong
  // prefix is never inserted, which also leaves the total short.
  std::set<std::string_view> all;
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
  // The first seven commands must give back their first field. The last four must give nullopt,
  // even HelpMeDoCompleted, whose "hmd-task-1" is an id but does not count as a task trace id.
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
  // Nothing receives during the fill, so each send takes one place and the next send after the
  // loop meets a full buffer.
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i) {
    ASSERT_EQ(send_without_waiting(sender, user::UndoKeyPressed{}, "[hotkey]"), base::TrySendStatus::Sent);
  }

  base::CapturedLines lines;
  EXPECT_EQ(send_without_waiting(sender, user::RoleCaptureStart{CaptureRole::Speak}, "[hotkey]"),
            base::TrySendStatus::Full);
  // The hook thread writes nothing; the loop writes the line when it next reports drops.
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_EQ(receiver.dropped(), 1U);
  write_dropped_command_lines(receiver);
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"[hotkey] runtime channel full, command dropped: kind=user.role_capture_start"});

  // A worker's send is queued behind the full buffer instead of being lost.
  std::promise<boost::system::error_code> sent;
  // The handler refers to the local promise, so the promise has to outlive the pending send. With
  // no free place the send cannot complete yet and shows up in waiting_senders().
  sender.async_send(worker::ShortOrganized{"trace-1", "done", {}, {}, {}},
                    [&sent](boost::system::error_code ec) { sent.set_value(ec); });
  EXPECT_EQ(receiver.waiting_senders(), 1U);

  std::size_t undo_count = 0;
  std::optional<RuntimeCommand> last;
  // Taking commands out makes room for the waiting send, so the loop yields the undo commands
  // first and the worker's result last.
  while (auto c = receiver.try_recv()) {
    if (c->is<user::UndoKeyPressed>()) ++undo_count;
    last = std::move(c);
  }
  EXPECT_EQ(undo_count, kRuntimeChannelCapacity);
  ASSERT_TRUE(last && last->is<worker::ShortOrganized>());
  EXPECT_EQ(last->get_if<worker::ShortOrganized>()->text, "done");
  // get() blocks until the handler has run, so it has to follow the drain that frees a place. A
  // false error_code means the send succeeded.
  EXPECT_FALSE(sent.get_future().get());
}

TEST(RuntimeChannel, BurstOfDropsGivesOneLinePerKindWithCount) {
  auto [sender, receiver] = make_runtime_channel();
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i) ASSERT_TRUE(sender.try_send(user::UndoKeyPressed{}).sent());
  // Three equal drops must fold into one line with count=3, while the single mouse drop below gets
  // a line without a count.
  for (int i = 0; i < 3; ++i) (void)send_without_waiting(sender, user::RoleCaptureStop{}, "[hotkey]");
  (void)send_without_waiting(sender, user::ThirdKeyDown{}, "[mouse]");
  // Quiet and watcher drops are counted but never reported.
  EXPECT_EQ(send_quietly(sender, user::RoleCaptureBusyHint{}), base::TrySendStatus::Full);
  EXPECT_EQ(send_watcher_without_waiting(sender, user::AutoDictSendIntent{}), base::TrySendStatus::Full);

  base::CapturedLines lines;
  write_dropped_command_lines(receiver);
  auto got = lines.lines();
  // Sorting keeps the test independent of the order in which the kinds are reported.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[hotkey] runtime channel full, command dropped: kind=user.role_capture_stop count=3",
                     "[mouse] runtime channel full, command dropped: kind=user.third_key_down",
                 }));
  // Three role stops, one third key, one quiet and one watcher send make 6. Writing the lines does
  // not reset this total.
  EXPECT_EQ(receiver.dropped(), 6U);
  write_dropped_command_lines(receiver);  // drained: nothing twice
  EXPECT_EQ(lines.lines().size(), 2U);
}

TEST(RuntimeChannel, QuietSendToFullChannelReturnsFullAndWritesNothing) {
  auto [sender, receiver] = make_runtime_channel();
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i)
    ASSERT_EQ(send_quietly(sender, user::MainKeyDown{}), base::TrySendStatus::Sent);
  base::CapturedLines lines;
  EXPECT_EQ(send_quietly(sender, user::RoleCaptureBusyHint{}), base::TrySendStatus::Full);
  write_dropped_command_lines(receiver);
  // Flushing brings out any line still pending, so the empty check below cannot pass merely
  // because a line was late.
  base::flush_realtime_lines();
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_EQ(receiver.dropped(), 1U);
}

TEST(RuntimeChannel, WatcherLeavesEightPlacesForTheTriggers) {
  auto [sender, receiver] = make_runtime_channel();
  // With a capacity of 32 and 8 places kept free this is 24. The watcher may send while at least 8
  // places are free, so it succeeds at 24 queued and is refused at 25, where 7 are left.
  constexpr std::size_t kQueued = kRuntimeChannelCapacity - kWatcherKeepFree;
  for (std::size_t i = 0; i < kQueued; ++i) {
    ASSERT_EQ(send_watcher_without_waiting(sender, user::AutoDictEditMutation{}), base::TrySendStatus::Sent) << i;
  }
  // 24 queued, so 8 free: the watcher still fits once more; at 25 it is refused.
  ASSERT_EQ(send_watcher_without_waiting(sender, user::AutoDictEditMutation{}), base::TrySendStatus::Sent);
  ASSERT_EQ(receiver.buffered(), 25U);

  base::CapturedLines lines;
  EXPECT_EQ(send_watcher_without_waiting(sender, user::AutoDictSendIntent{}), base::TrySendStatus::Full);
  EXPECT_EQ(receiver.dropped(), 1U);
  // The reserve binds only the watcher: a hotkey send still goes through at 25 queued and brings
  // the count to 26.
  EXPECT_EQ(send_without_waiting(sender, user::RoleCaptureStart{CaptureRole::Ask}, "[hotkey]"),
            base::TrySendStatus::Sent);
  EXPECT_EQ(receiver.buffered(), 26U);
  write_dropped_command_lines(receiver);
  EXPECT_TRUE(lines.lines().empty());  // the watcher's drops are silent
}

TEST(RuntimeChannel, ClosedChannelDropsWithClosedLine) {
  auto [sender, receiver] = make_runtime_channel();
  { auto gone = std::move(receiver); }
  base::CapturedLines lines;
  EXPECT_EQ(send_without_waiting(sender, user::RoleCaptureBusyHint{}, "[mouse]"), base::TrySendStatus::Closed);
  // The receiver is gone, so this line cannot come from write_dropped_command_lines; flushing the
  // realtime lines is enough to bring it out.
  base::flush_realtime_lines();
  EXPECT_TRUE(lines.contains("[mouse] runtime channel closed, command dropped: kind=user.role_capture_busy_hint"));
  EXPECT_FALSE(sender.send_blocking(user::ResumeInsert{}).ok());
}

// Four hook threads hammer the channel while the loop drains it: every command arrives exactly once
// or is counted as dropped (run under the tsan preset for the race check).
TEST(RuntimeChannel, ConcurrentHookSendsArriveOnceOrAreCounted) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  auto [sender, receiver] = make_runtime_channel();
  std::vector<std::thread> hooks;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, made here before the original is given up below. t is
    // captured by value because the loop goes on changing it.
    hooks.emplace_back([&, t, own = sender]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        // The task id carries (thread, sequence) so duplicates and reordering show.
        RuntimeCommand c(user::ReplaceSelection{std::to_string(t * kPerThread + i)});
        if (send_without_waiting(own, std::move(c), "[hotkey]") != base::TrySendStatus::Sent) ++refused;
      }
    });
  }
  { auto gone = std::move(sender); }  // the channel closes once every hook thread is done

  // Starting at -1 lets sequence number 0 pass the strictly-greater check.
  std::vector<int> last_seen(kThreads, -1);
  std::vector<char> arrived(kThreads * kPerThread, 0);
  int received = 0;
  while (auto c = receiver.recv_blocking()) {
    // Undoes the id's packing: thread 2 with sequence 5 sends 2 * 20000 + 5 = 40005, and dividing
    // by 20000 gives thread 2, remainder 5.
    const int id = std::stoi(c->get_if<user::ReplaceSelection>()->task_id);
    ASSERT_EQ(arrived[id], 0) << "arrived twice: " << id;
    arrived[id] = 1;
    const int thread = id / kPerThread;
    // Only growth is required, not steps of one, since refused commands leave gaps in the
    // sequence.
    ASSERT_GT(id % kPerThread, last_seen[thread]) << "one producer's commands out of order";
    last_seen[thread] = id % kPerThread;
    ++received;
  }
  // refused has its final value only after the joins, so the sums below must come later.
  for (auto& h : hooks) h.join();
  EXPECT_EQ(received + refused.load(), kThreads * kPerThread);
  EXPECT_EQ(receiver.dropped(), static_cast<std::uint64_t>(refused.load()));
}

}  // namespace
}  // namespace voxella::model::runtime
