#include "app/runtime/loop/task_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::RuntimeBench;

constexpr std::string_view kDuckingStarted = "[runtime] audio ducking started";

TEST(DeferredDucking, StartsOnlyWhileItsRecordingRunsWithThePreferenceOn) {
  struct Case {
    std::string name;
    std::function<void(RuntimeBench&)> between;  // runs 100 ms into the recording
    int starts;
    std::string line;  // written, with "{trace}" for the recording's trace id
  };
  const std::vector<Case> cases = {
      {"recording still running at 220 ms", [](RuntimeBench&) {}, 1, std::string(kDuckingStarted)},
      {"stopped at 200 ms",
       [](RuntimeBench& b) {
         b.advance(100ms);
         b.handle(user::RoleCaptureStop{});
       },
       0, "[runtime] audio ducking delayed start skipped: recording ended or trace mismatch ({trace})"},
      {"preference switched off meanwhile",
       [](RuntimeBench& b) { b.prefs->prefs.mute_during_recording_enabled = false; }, 0,
       "[runtime] audio ducking delayed start skipped: preference disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeBench bench;
    bench.prefs->prefs.mute_during_recording_enabled = true;
    bench.start();
    bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    const std::string trace = bench.trace();
    bench.advance(100ms);
    c.between(bench);
    bench.advance(120ms);
    EXPECT_EQ(bench.audio->ducking_starts.load(), c.starts);
    std::string line = c.line;
    if (auto at = line.find("{trace}"); at != std::string::npos) line.replace(at, 7, trace);
    EXPECT_TRUE(bench.lines.contains(line)) << line;
  }
}

TEST(DeferredDucking, AnEarlierTraceOrAFullSlotStartsNothing) {
  RuntimeBench bench;
  bench.prefs->prefs.mute_during_recording_enabled = true;
  bench.start();
  bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  bench.handle(internal::EnableAudioDuckingDeferred{"trace-earlier"});
  EXPECT_TRUE(bench.lines.contains(
      "[runtime] audio ducking delayed start skipped: recording ended or trace mismatch (trace-earlier)"));

  int outside_restores = 0;
  **bench.ducking->lock() = std::make_unique<testing::FakeDucking>(outside_restores);
  bench.advance(220ms);
  EXPECT_EQ(bench.audio->ducking_starts.load(), 0);
  EXPECT_FALSE(bench.lines.contains(kDuckingStarted));
}

TEST(DeferredDucking, PoisonedSlotSkipsTheStart) {
  RuntimeBench bench;
  bench.prefs->prefs.mute_during_recording_enabled = true;
  try {
    auto guard = bench.ducking->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  bench.start();
  bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  bench.advance(220ms);
  EXPECT_EQ(bench.audio->ducking_starts.load(), 0);
  EXPECT_TRUE(bench.lines.contains_fragment("[runtime] audio_ducking_handle lock poisoned: "));
}

// The quit path takes the slot on its own thread while the loop starts the ducking: whichever
// wins, the muted audio is restored exactly once.
TEST(DeferredDucking, AQuitSideTakerRacingTheStartRestoresExactlyOnce) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RuntimeBench bench;
    bench.prefs->prefs.mute_during_recording_enabled = true;
    bench.start();
    bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
    std::atomic<bool> stop{false};
    std::thread quit([&] {
      while (!stop.load()) {
        std::unique_ptr<AudioDuckingHandle> taken;
        if (auto slot = bench.ducking->lock()) taken = std::move(**slot);
        if (taken) {
          taken->restore();
          return;
        }
      }
    });
    bench.advance(220ms);
    // The delay's timer reads the clock when its task first runs, which a loaded machine may put
    // after the first move: keep moving until the start has been seen.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bench.audio->ducking_starts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      bench.advance(10ms);
    }
    stop.store(true);
    quit.join();
    bench.handle(user::RoleCaptureStop{});  // restores what the quit side left, if anything
    EXPECT_EQ(bench.audio->ducking_starts.load(), 1);
    EXPECT_EQ(bench.audio->restores.load(), 1);
  }
}

TEST(TaskTimers, AFullChannelMakesATimerWaitInOrderWhileAHookSendIsRefused) {
  RuntimeBench bench;
  // The loop is not running yet: fill all 32 places.
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i) {
    ASSERT_EQ(bench.sender->try_send(user::RoleCaptureBusyHint{}).status(), base::TrySendStatus::Sent);
  }
  auto timer =
      bench.runtime->spawn(run_task_timer(kRecordingTimeout, internal::RecordingTimeout{"trace-late"}, *bench.sender));
  // Keep moving time until the timer has fired and waits for room.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bench.state().command_receiver.waiting_senders() == 0 && std::chrono::steady_clock::now() < deadline) {
    bench.clock.advance(kRecordingTimeout);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(bench.state().command_receiver.waiting_senders(), 1U);

  RuntimeSender hook = *bench.sender;
  // A quiet send reports the full queue, is counted and writes nothing itself.
  EXPECT_EQ(send_quietly(hook, user::RoleCaptureStart{CaptureRole::Speak}), base::TrySendStatus::Full);
  EXPECT_EQ(bench.state().command_receiver.dropped(), 1U);
  // A hook's plain send is counted too; its line is the loop's to write, off the hook's thread.
  EXPECT_EQ(send_without_waiting(hook, user::RoleCaptureStart{CaptureRole::Speak}, "[kbd]"), base::TrySendStatus::Full);
  EXPECT_EQ(bench.state().command_receiver.dropped(), 2U);
  EXPECT_FALSE(bench.lines.contains("[kbd] runtime channel full, command dropped: kind=user.role_capture_start"));

  bench.start();
  ASSERT_TRUE(timer.join());
  std::vector<std::string> received;
  for (const auto& l : bench.lines.lines()) {
    if (l.starts_with("[runtime] received command: ")) received.push_back(l);
  }
  ASSERT_EQ(received.size(), kRuntimeChannelCapacity + 1);
  EXPECT_EQ(received.back(), "[runtime] received command: internal.recording_timeout");
  EXPECT_EQ(bench.calls().size(), kRuntimeChannelCapacity);  // the busy hints; no recording started
  EXPECT_TRUE(bench.lines.contains("[kbd] runtime channel full, command dropped: kind=user.role_capture_start"));
}

TEST(TaskTimers, ATimerCountsFromItsSpawnNotFromWhenABusyRuntimeFirstRunsIt) {
  base::FrozenClock clock;
  base::Runtime runtime(1, 1);
  auto [sender, receiver] = make_runtime_channel();
  std::promise<void> release;
  auto busy = runtime.spawn([](std::shared_future<void> go) -> boost::asio::awaitable<void> {
    go.wait();  // holds the only worker thread
    co_return;
  }(release.get_future().share()));
  auto fired = runtime.spawn(run_task_timer(kStartHoldDelay, internal::StartHoldThresholdElapsed{"trace-a"}, sender));
  clock.advance(kStartHoldDelay);  // due before its task could start
  release.set_value();
  // With no more time moved: a timer that counted from its first run would wait forever here.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (receiver.buffered() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto got = receiver.try_recv();
  EXPECT_TRUE(busy.join());
  runtime.shutdown();
  ASSERT_TRUE(got.has_value()) << "the timer did not fire once due";
  EXPECT_NE(got->get_if<internal::StartHoldThresholdElapsed>(), nullptr);
}

TEST(TaskTimers, AnAbortedTimerSendsNothingAndAClosedChannelDropsSilently) {
  RuntimeBench bench;
  bench.start();
  auto aborted = bench.runtime->spawn(
      run_task_timer(kStartHoldDelay, internal::StartHoldThresholdElapsed{"trace-a"}, *bench.sender));
  aborted.abort();
  EXPECT_FALSE(aborted.join());
  bench.advance(kStartHoldDelay);
  EXPECT_FALSE(bench.lines.contains("[runtime] received command: internal.start_hold_threshold_elapsed"));

  auto [closed_sender, closed_receiver] = make_runtime_channel();
  { auto gone = std::move(closed_receiver); }
  base::CapturedLines quiet;
  auto late = bench.runtime->spawn(run_task_timer(1ms, internal::RecordingTimeout{"trace-b"}, closed_sender));
  while (!late.is_finished()) {
    bench.clock.advance(1ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(late.join());
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace voxella::app::runtime
