#include "app/runtime/loop/cancellation.h"

// g++ 12 at -O2 mistakes asio's recycling coroutine-frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/loop/task_timers.h"
#include "support/runtime_bench.h"

namespace voxella::app::runtime {
namespace VOXELLA_FILE_LOCAL {

namespace asio = boost::asio;
using testing::FakeDucking;
using testing::kBenchTarget;
using testing::RuntimeBench;

// A bench whose loop runs, with the program's own dispatch and a recording whose streaming
// session has already produced its transcript: a cancel that forwarded it would be seen.
class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.start(); }

  void duck_audio() { **bench.ducking->lock() = std::make_unique<FakeDucking>(restores); }

  // Gives the bench's recording a stop flag and a finished streaming session with a transcript.
  void attach_capture() {
    RecordingSession& rec = *bench.state().recording;
    rec.stop_flag = stop_flag;
    rec.streaming_output = std::make_shared<StreamingSessionOutput>();
    rec.streaming_output->trace_id = rec.trace_id;
    rec.streaming_output->outcome = AsrTranscript{"被取消的话", "mock", {}, {}, {}};
    rec.streaming_task = bench.runtime->spawn([]() -> asio::awaitable<void> { co_return; }());
  }

  RuntimeBench bench;
  int restores = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CancelTest, WhileRecordingStopsTheCaptureAtOnceAndNothingOfItFollows) {
  bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  ASSERT_TRUE(bench.state().recording);
  attach_capture();
  duck_audio();
  bench.state().context_baseline = core::ContextBaseline{bench.trace(), 7, 1};
  const std::string trace = bench.trace();
  const std::uint64_t handled = bench.state().commands_handled.load();

  // With the clock frozen, a post-roll would hold the loop and this would never become idle.
  bench.handle(user::CancelCurrentTask{});

  EXPECT_TRUE(stop_flag->load());
  EXPECT_FALSE(bench.state().recording);
  EXPECT_EQ(restores, 1);
  EXPECT_FALSE(bench.state().recording_timeout_timer);
  EXPECT_FALSE(bench.state().context_baseline);
  EXPECT_EQ(bench.task(), nullptr);
  EXPECT_TRUE(bench.lines.contains("[coordinator] 任务取消: trace_id=" + trace));

  // The aborted timeout never fires, and no transcript of the recording reaches the loop.
  bench.advance(kRecordingTimeout + std::chrono::seconds{1});
  EXPECT_EQ(bench.state().commands_handled.load(), handled + 1);
  for (const auto& call : bench.calls()) EXPECT_NE(call, "stop_recording");
}

TEST_F(CancelTest, WhileTranscribingOnlyDucksBackAndAbortsTheTimers) {
  bench.handle(user::RoleCaptureStart{CaptureRole::Speak});
  bench.handle(user::RoleCaptureStop{});
  ASSERT_EQ(bench.task()->state(), TaskState::Transcribing);
  ASSERT_FALSE(bench.state().recording);
  duck_audio();
  arm_start_hold_timer(bench.state(), bench.trace());
  const std::size_t lines_before = bench.lines.lines().size();

  bench.handle(user::CancelCurrentTask{});

  EXPECT_EQ(restores, 1);
  EXPECT_FALSE(bench.state().start_hold_timer);
  EXPECT_EQ(bench.task(), nullptr);
  // No line of its own: the loop's, the coordinator's cancel line and the ducking's are all.
  const auto lines = bench.lines.lines();
  std::vector<std::string> written(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
  for (const auto& line : written) {
    EXPECT_TRUE(line.starts_with("[runtime] received command: ") || line.starts_with("[coordinator] 任务取消") ||
                line == "[runtime] audio ducking stopped")
        << line;
  }
}

TEST(CancelActiveTask, ToleratesNoTaskNoRecordingAndNoDucking) {
  RuntimeBench bench;
  cancel_active_task(bench.state());
  EXPECT_FALSE(bench.state().recording);
  EXPECT_TRUE(bench.lines.lines().empty());
}

}  // namespace
}  // namespace voxella::app::runtime
