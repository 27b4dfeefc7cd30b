/*
 * Drives a capture block sink with hand-made blocks on a frozen clock and checks what comes out on
 * each side. A block goes from the pool into `on_capture_block`, which queues it on the channel,
 * updates the metrics shared through `CaptureSinks` and, when there is an application handle,
 * feeds a level meter that emits every 80 ms. Time moves only when a test advances the clock, so
 * emission counts are exact. Tests that count emissions call `reset_level_meter` first, since the
 * 80 ms run from there.
 */
#include "desktop/audio/capture_level_meter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

// Records every emit; refuses them all while `refuse` is set.
class RecordingApp final : public platform::os::ApplicationHandle {
 public:
  // Refusal is decided before anything is stored, so `events` and `levels` hold only accepted
  // emits. `std::stof` works because the payload is one bare JSON number; it throws on text that
  // does not start with a number.
  base::Result<void> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    if (refuse) return base::Err("windows unreachable");
    events.emplace_back(event);
    levels.push_back(std::stof(std::string(payload_json)));
    return base::Ok();
  }
  base::Result<void> emit_to(std::string_view, std::string_view, std::string_view) override { return base::Ok(); }

  bool refuse = false;
  std::vector<std::string> events;
  std::vector<float> levels;

 private:
  std::mutex mutex_;
};

// One sink over a channel of `capacity`, blocks from a pool, on a frozen clock.
struct MeterFixture {
  explicit MeterFixture(bool with_app = true, std::size_t capacity = 4096) {
    auto [tx, rx] = base::make_channel<MonoBlock>(capacity);
    receiver.emplace(std::move(rx));
    sinks = make_capture_sinks(nullptr);
    if (with_app) app = std::make_shared<RecordingApp>();
    sink = std::make_shared<BlockQueueSink>(std::move(tx), sinks, app);
  }
  // The meter's lines reach the sink on the writer thread; keep them in the test that made them.
  ~MeterFixture() { base::flush_realtime_lines(); }

  // One block of `n` samples holding `peak` once, after `step` of time.
  void block(float peak, std::size_t n = 480, base::Clock::duration step = 10ms) {
    clock.advance(step);
    MonoBlock b = pool->acquire();
    auto buffer = b.buffer();
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    if (n > 0) buffer[n / 2] = -peak;  // the meter takes the absolute value
    b.set_size(n);
    sink->on_capture_block(std::move(b));
    // Emptying the channel after each block lets the blocks go back, so a run of 320 blocks gets
    // by with a pool of 64.
    while (receiver->try_recv()) {
    }
  }

  base::FrozenClock clock;
  std::shared_ptr<MonoBlockPool> pool = MonoBlockPool::create(64, 960);
  std::optional<BlockReceiver> receiver;
  CaptureSinks sinks;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<BlockQueueSink> sink;
};

// A peak is multiplied by 10 and capped at 1, then gated as (raw - 0.1) / 0.9. For 0.05 that is
// 0.5, then 0.444, and the rising weight 0.7 gives 0.311. A level that does not rise keeps 0.65 of
// the previous one. In the last row 0.0015 * 0.65 is 0.000975, which is cut to 0; the tolerance of
// 1e-5 is tight enough to tell the two apart.
TEST(CaptureLevel, GateRescaleAndSmoothing) {
  struct Case {
    const char* what;
    float peak;
    float previous;
    float expected;
  };
  const Case cases[] = {
      {"peak 0.05 from silence", 0.05f, 0.0f, 0.7f * (0.4f / 0.9f)},
      {"peak 0.1 reads full scale", 0.1f, 0.0f, 0.7f},
      {"peak above full scale is limited", 3.0f, 0.0f, 0.7f},
      {"peak 0.01 is gated to silence", 0.01f, 0.0f, 0.0f},
      {"silence after 1.0 falls", 0.0f, 1.0f, 0.65f},
      {"and again", 0.0f, 0.65f, 0.4225f},
      {"an equal level takes the falling weights", 0.1f, 1.0f, 1.0f},
      {"below the floor becomes 0", 0.0f, 0.0015f, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(next_capture_level(c.peak, c.previous).level, c.expected, 1e-5f) << c.what;
  }
  EXPECT_NEAR(next_capture_level(0.05f, 0.0f).level, 0.311f, 5e-4f);
}

TEST(CaptureLevel, TenMsBlocksEmitEvery80msAndLogTheFirstThree) {
  // Declared before the fixture, so it is destroyed after it and still captures what the fixture's
  // destructor flushes.
  base::CapturedLines lines;
  MeterFixture f;
  f.sink->reset_level_meter();
  for (int i = 1; i <= 40; ++i) {
    f.block(0.05f);
    // Nothing before the first 80 ms after the reset.
    if (i < 8) {
      EXPECT_TRUE(f.app->levels.empty()) << "block " << i;
    }
  }
  base::flush_realtime_lines();
  EXPECT_EQ(f.app->levels.size(), 5u);  // at 80, 160, 240, 320 and 400 ms
  EXPECT_EQ(f.app->events.front(), kCapsuleAudioLevelEvent);
  EXPECT_NEAR(f.app->levels.front(), 0.311f, 5e-4f);
  std::vector<std::string> ok;
  for (const auto& line : lines.lines()) {
    if (line.starts_with("[audio] level emit ok")) ok.push_back(line);
  }
  // The number in brackets counts down and includes the line itself: #3, #2, #1. The two later
  // emits succeed without a line.
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0], "[audio] level emit ok: block_peak=0.0500 raw=0.5000 gated=0.444 level=0.311 (#3 more)");
  EXPECT_TRUE(ok[1].ends_with("(#2 more)"));
  EXPECT_TRUE(ok[2].ends_with("(#1 more)"));
}

TEST(CaptureLevel, SilenceAfterFullLevelDecaysToZero) {
  MeterFixture f;
  f.sink->reset_level_meter();
  f.sink->level_meter().lock_ignoring_poison()->level = 1.0f;
  // 320 blocks are 3200 ms, or 40 emissions. 0.65 to the 17th power is about 0.00066, under the
  // floor, so the last level is exactly 0.
  for (int i = 0; i < 8 * 40; ++i) f.block(0.0f);
  ASSERT_GE(f.app->levels.size(), 3u);
  EXPECT_NEAR(f.app->levels[0], 0.65f, 1e-5f);
  EXPECT_NEAR(f.app->levels[1], 0.4225f, 1e-5f);
  for (std::size_t i = 1; i < f.app->levels.size(); ++i) EXPECT_LE(f.app->levels[i], f.app->levels[i - 1]);
  EXPECT_EQ(f.app->levels.back(), 0.0f);
}

TEST(CaptureLevel, RefusedEmitsAreEachLoggedAndTheBlocksStillQueued) {
  base::CapturedLines lines;
  MeterFixture f;
  f.app->refuse = true;
  f.sink->reset_level_meter();
  for (int i = 0; i < 24; ++i) f.block(0.05f);
  base::flush_realtime_lines();
  std::size_t fails = 0;
  // The level is part of each line and can differ between them, so they are counted by prefix; the
  // full text of one is checked afterwards.
  for (const auto& line : lines.lines()) {
    if (line == "[audio] level emit FAIL: windows unreachable (block_peak=0.0500 level=0.311)" ||
        line.starts_with("[audio] level emit FAIL: windows unreachable (block_peak=0.0500 level=")) {
      ++fails;
    }
  }
  EXPECT_EQ(fails, 3u);  // at 80, 160 and 240 ms
  EXPECT_TRUE(lines.contains("[audio] level emit FAIL: windows unreachable (block_peak=0.0500 level=0.311)"));
  EXPECT_EQ(f.sinks.dropped_blocks->load(), 0u);
}

TEST(CaptureBlockSink, DigitalSilenceRaisesNothing) {
  MeterFixture f;
  f.sink->reset_level_meter();
  for (int i = 0; i < 50; ++i) f.block(0.0f);
  for (float level : f.app->levels) EXPECT_EQ(level, 0.0f);
  // Silence is still emitted, as zeros; without this check the loop above would pass on an empty
  // list.
  EXPECT_FALSE(f.app->levels.empty());
  EXPECT_FALSE(f.sinks.saw_nonzero->load());
  EXPECT_EQ(f.sinks.metrics->capture_peak_e6.load(), 0u);
}

TEST(CaptureBlockSink, FirstCallbackPeakAndFlag) {
  MeterFixture f;
  f.block(0.0f, 0, 5ms);  // an empty first block still counts as the first callback
  EXPECT_EQ(f.sinks.metrics->capture_to_first_cb_ms.load(), 5u);
  EXPECT_EQ(f.sinks.metrics->first_cb_samples.load(), 1u);
  EXPECT_FALSE(f.sinks.saw_nonzero->load());
  EXPECT_EQ(f.sink->level_meter().lock_ignoring_poison()->samples, 0u);  // the meter is untouched

  f.block(0.25f, 480, 20ms);
  f.block(0.5f);
  // The peak metric is kept in millionths: 0.5 is stored as 500000, and this smaller block does
  // not lower it.
  f.block(0.125f);
  EXPECT_EQ(f.sinks.metrics->capture_to_first_cb_ms.load(), 5u);  // set once
  EXPECT_EQ(f.sinks.metrics->first_cb_samples.load(), 1u);
  EXPECT_TRUE(f.sinks.saw_nonzero->load());
  EXPECT_EQ(f.sinks.metrics->capture_peak_e6.load(), 500000u);  // the largest, kept
}

TEST(CaptureBlockSink, WithoutAnApplicationHandleNoMeterButBlocksAndMetrics) {
  MeterFixture f(false);
  f.sink->reset_level_meter();
  std::size_t received = 0;
  // Written out instead of calling `block()`, which drains the channel without counting. 200 ms
  // pass, enough for two emissions if a meter ran.
  for (int i = 0; i < 20; ++i) {
    f.clock.advance(10ms);
    MonoBlock b = f.pool->acquire();
    b.buffer()[0] = 0.5f;
    b.set_size(1);
    f.sink->on_capture_block(std::move(b));
    if (f.receiver->try_recv()) ++received;
  }
  EXPECT_EQ(received, 20u);
  auto meter = f.sink->level_meter().lock_ignoring_poison();
  EXPECT_EQ(meter->samples, 0u);
  EXPECT_EQ(meter->peak, 0.0f);
  EXPECT_EQ(f.sinks.metrics->capture_peak_e6.load(), 500000u);
}

TEST(CaptureBlockSink, RefusedBlocksAreCountedOneEach) {
  struct Case {
    const char* what;
    bool receiver_gone;
  };
  for (const Case c : {Case{"channel full", false}, Case{"receiver gone", true}}) {
    auto pool = MonoBlockPool::create(8, 16);
    auto [tx, rx] = base::make_channel<MonoBlock>(2);
    std::optional<BlockReceiver> receiver(std::move(rx));
    CaptureSinks sinks = make_capture_sinks(nullptr);
    BlockQueueSink sink(std::move(tx), sinks, nullptr);
    if (c.receiver_gone) receiver.reset();
    for (int i = 0; i < 5; ++i) {
      MonoBlock b = pool->acquire();
      b.set_size(4);
      sink.on_capture_block(std::move(b));
      // With capacity 2 and nobody receiving, i = 0 and 1 fit and i = 4 makes the third drop; with
      // the receiver gone, i = 4 makes the fifth.
      EXPECT_EQ(sinks.dropped_blocks->load(), c.receiver_gone ? i + 1u : (i < 2 ? 0u : i - 1u)) << c.what;
    }
  }
}

TEST(CaptureBlockSink, ClosingTheChannelEndsItForTheReceiverWhileTheSinkLives) {
  auto pool = MonoBlockPool::create(4, 16);
  auto [tx, rx] = base::make_channel<MonoBlock>(8);
  CaptureSinks sinks = make_capture_sinks(nullptr);
  auto sink = std::make_shared<BlockQueueSink>(std::move(tx), sinks, nullptr);
  MonoBlock b = pool->acquire();
  b.set_size(3);
  sink->on_capture_block(std::move(b));
  sink->close_channel();
  auto first = rx.recv_blocking();
  ASSERT_TRUE(first.has_value());  // what was queued before the close still arrives
  EXPECT_EQ(first->size(), 3u);
  // The close is what makes this return empty: the sink still lives, so on an open channel the
  // call would keep waiting.
  EXPECT_FALSE(rx.recv_blocking().has_value());
  // A block arriving after the close is refused and counted like one sent to a full channel.
  sink->on_capture_block(pool->acquire());
  EXPECT_EQ(sinks.dropped_blocks->load(), 1u);
}

}  // namespace
}  // namespace voxella::desktop
