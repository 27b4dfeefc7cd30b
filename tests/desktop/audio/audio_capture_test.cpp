#include "desktop/audio/audio_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "core/audio/process_instants.h"
#include "platform/platform_test_support.h"
#include "platform/sim/fake_audio_host.h"
#include "desktop/audio/fake_microphone.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using platform::sim::FakeAudioHost;
using platform::sim::FakeDeviceSetup;
using platform::sim::FakeFeed;
using platform::testing::device;
using platform::testing::wait_until;

AudioCaptureOptions prewarm_switch(std::optional<std::string> value) {
  AudioCaptureOptions options;
  options.read_prewarm_switch = [value] { return value; };
  return options;
}

// A fake host, the service over it, and a frozen clock the test advances.
struct CaptureFixture {
  explicit CaptureFixture(std::optional<std::string> prewarm = std::nullopt, AudioCaptureOptions options = {}) {
    host->add_device(device("Desk"));
    host->add_device(device("Other"));
    if (!options.read_prewarm_switch) options.read_prewarm_switch = [prewarm] { return prewarm; };
    capture = std::make_unique<AudioCapture>(host, nullptr, std::move(options));
  }
  ~CaptureFixture() {
    capture.reset();
    // Parked and stopping threads end once they notice; give them the clock time they poll on.
    wait_until([&] {
      clock.advance(50ms);
      return host->open_streams() == 0;
    });
  }

  CaptureStarted start(std::optional<std::string> selection = std::nullopt) {
    auto result = capture->start_audio_capture(kBlockChannelCapacity, std::move(selection)).recv_blocking();
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    EXPECT_TRUE(result->ok()) << (result->ok() ? "" : result->error());
    return std::move(**result);
  }

  // Sets the stop flag and lets the audio thread's poll see it; waits until only `parked` threads
  // are left.
  void stop(CaptureStarted& started, std::size_t threads_left = 1) {
    started.stop_flag->store(true);
    EXPECT_TRUE(wait_until([&] {
      clock.advance(kStopPoll);
      return capture->live_threads() == threads_left && !capture->prewarm_pending();
    }));
  }

  void wait_parked() {
    ASSERT_TRUE(wait_until([&] { return capture->stream_parked(); }));
  }

  base::FrozenClock clock;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::unique_ptr<AudioCapture> capture;
};

// Spawns the service's threads, holding the first one (the prewarm) before it runs until
// release(). Declared before the fixture, so it outlives the threads the fixture waits for.
struct HeldFirstThread {
  AudioCaptureOptions options() {
    AudioCaptureOptions out;
    out.spawn_thread = [this](std::function<void()> body) -> base::Result<void> {
      const bool hold = spawned++ == 0;
      std::thread([this, hold, body = std::move(body)] {
        if (hold) {
          std::unique_lock lock(mutex);
          released_cv.wait(lock, [&] { return released; });
        }
        body();
      }).detach();
      return base::Ok();
    };
    return out;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int spawned = 0;
};

TEST(MicPrewarmSwitch, OffWordsTrimmedAndCaseFolded) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{" OFF ", false}, {"0", false},  {"no", false}, {"False", false},     {"off", false},
                        {"1", true},      {"yes", true}, {"", true},    {std::nullopt, true}, {"offf", true}};
  for (const auto& c : cases) EXPECT_EQ(mic_prewarm_enabled(c.value), c.on) << (c.value ? *c.value : "<unset>");
}

TEST(AudioCapturePrewarm, SwitchedOffNoThreadAndEveryRecordingOpensTheDevice) {
  CaptureFixture f(" OFF ");
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  EXPECT_EQ(f.capture->live_threads(), 0u);
  EXPECT_EQ(f.host->streams_built(), 0u);
  f.clock.advance(30s);
  CaptureStarted started = f.start();
  EXPECT_FALSE(started.metrics->prewarm.load());
  EXPECT_EQ(started.metrics->parked_ms.load(), 0u);
  f.stop(started, 0);
  EXPECT_FALSE(f.capture->stream_parked());
}

TEST(AudioCapturePrewarm, ParkedThirtySecondsThenHandedOver) {
  for (std::optional<std::string> value :
       {std::optional<std::string>("1"), std::optional<std::string>("yes"), std::optional<std::string>("")}) {
    CaptureFixture f(value);
    f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
    f.wait_parked();
    EXPECT_EQ(f.host->streams_built(), 1u);
    EXPECT_EQ(f.host->playing_streams(), 0u);  // built, not started
    f.clock.advance(30s);
    CaptureStarted started = f.start();
    EXPECT_EQ(f.host->streams_built(), 1u);  // the hot stream, not a new one
    EXPECT_TRUE(started.metrics->prewarm.load());
    EXPECT_EQ(started.metrics->parked_ms.load(), 30000u);
    EXPECT_EQ(started.sample_rate_hz, 48000u);
    f.clock.advance(10ms);
    auto block = started.block_receiver.recv_blocking();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->size(), 480u);
    // Counted from the hand-over, not from the parking.
    EXPECT_GE(started.metrics->capture_to_first_cb_ms.load(), 1u);
    EXPECT_LE(started.metrics->capture_to_first_cb_ms.load(), 20u);
    f.stop(started);
    f.wait_parked();  // re-armed after the recording
  }
}

TEST(AudioCapturePrewarm, ANamedDeviceReplacesTheDefaultsHotStreamAndIsParkedAfter) {
  base::CapturedLines lines;
  CaptureFixture f;
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  f.wait_parked();
  CaptureStarted started = f.start("fake:Other");
  EXPECT_FALSE(started.metrics->prewarm.load());
  EXPECT_EQ(f.host->streams_built(), 2u);  // the hot stream and a fresh one
  EXPECT_TRUE(wait_until([&] { return lines.contains(kPrewarmDiscardedLine); }));
  EXPECT_FALSE(f.capture->stream_parked());
  f.stop(started);
  f.wait_parked();
  CaptureStarted again = f.start("fake:Other");
  EXPECT_TRUE(again.metrics->prewarm.load());
  EXPECT_EQ(f.host->streams_built(), 3u);
  f.stop(again);
}

TEST(AudioCapturePrewarm, ARecordingDuringAPendingPrewarmOpensItsOwnStream) {
  // The first thread (the prewarm) is held before it builds until the recording has started.
  HeldFirstThread held;
  base::CapturedLines lines;
  CaptureFixture f(std::nullopt, held.options());
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  EXPECT_TRUE(f.capture->prewarm_pending());
  CaptureStarted started = f.start();
  EXPECT_FALSE(started.metrics->prewarm.load());
  held.release();
  // The late prewarm builds, finds the slot moved on, and drops its stream without a line.
  ASSERT_TRUE(wait_until([&] { return f.host->streams_built() == 2u && f.host->open_streams() == 1u; }));
  EXPECT_FALSE(f.capture->stream_parked());
  EXPECT_FALSE(lines.contains(kPrewarmParkedLine));
  EXPECT_FALSE(lines.contains(kPrewarmDiscardedLine));
  f.stop(started);
  f.wait_parked();
}

TEST(AudioCapturePrewarm, ARecordingEndedBeforeAStalePrewarmBuiltStillLeavesAHotStream) {
  // The prewarm is held until the recording that made it stale has ended; the recording's end
  // asked for a fresh prewarm while the stale one was still pending.
  HeldFirstThread held;
  CaptureFixture f(std::nullopt, held.options());
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  CaptureStarted started = f.start();
  started.stop_flag->store(true);
  ASSERT_TRUE(wait_until([&] {
    f.clock.advance(kStopPoll);
    return f.capture->live_threads() == 1u && f.host->open_streams() == 0u;  // only the held prewarm
  }));
  held.release();
  f.wait_parked();
  CaptureStarted next = f.start();
  EXPECT_TRUE(next.metrics->prewarm.load());
  f.stop(next);
}

TEST(AudioCapturePrewarm, ADefaultDeviceChangedWhileParkedIsOpenedAfresh) {
  base::CapturedLines lines;
  CaptureFixture f;
  f.host->add_device(device("Silent", FakeFeed::silence()));
  f.host->set_default_device("fake:Silent");
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  f.wait_parked();
  f.host->set_default_device("fake:Desk");
  f.clock.advance(2s);
  CaptureStarted started = f.start();
  EXPECT_TRUE(lines.contains(kPrewarmDeviceChangedLine));
  EXPECT_FALSE(started.metrics->prewarm.load());
  EXPECT_EQ(started.metrics->parked_ms.load(), 2000u);  // kept though the hot stream was dropped
  f.clock.advance(10ms);
  auto block = started.block_receiver.recv_blocking();
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(started.metrics->capture_peak_e6.load() > 0 || block->size() > 0);
  EXPECT_TRUE(wait_until([&] { return started.metrics->capture_peak_e6.load() > 0; }));  // the tone device
  f.stop(started);
}

TEST(AudioCaptureHeal, ASilentHotStreamIsRebuiltAt200ms) {
  base::CapturedLines lines;
  CaptureFixture f;
  f.host->add_device(device("Silent", FakeFeed::silence()));
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, "fake:Silent");
  f.wait_parked();
  CaptureStarted started = f.start("fake:Silent");
  ASSERT_TRUE(started.metrics->prewarm.load());
  const std::string heal_line = "[audio-heal] 热流 200ms 内一个非零样本都没有 —— 弃用，现开重建";
  f.clock.advance(190ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(lines.contains(heal_line));
  f.clock.advance(10ms);
  ASSERT_TRUE(wait_until([&] { return lines.contains(kHealStartedLine); }));
  EXPECT_TRUE(lines.contains(heal_line));
  EXPECT_TRUE(started.metrics->stream_rebuilt.load());
  EXPECT_FALSE(started.capture_lost->raised());
  EXPECT_EQ(f.host->streams_built(), 2u);
  EXPECT_EQ(f.host->playing_streams(), 1u);
  f.stop(started);
}

TEST(AudioCaptureHeal, ARebuildAtAnotherRateLeavesNoStreamAndTheStopEndsEverything) {
  base::CapturedLines lines;
  CaptureFixture f;
  FakeDeviceSetup silent = device("Silent", FakeFeed::silence());
  silent.rate_after_open = 44100;
  f.host->add_device(std::move(silent));
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, "fake:Silent");
  f.wait_parked();
  CaptureStarted started = f.start("fake:Silent");
  EXPECT_EQ(started.sample_rate_hz, 48000u);
  f.clock.advance(200ms);
  const std::string rate_line = "[audio-heal] 重建流采样率 44100Hz ≠ 原 48000Hz，放弃自愈（换率会让整段音频变调）";
  ASSERT_TRUE(wait_until([&] { return lines.contains(rate_line); }));
  EXPECT_TRUE(started.capture_lost->raised());
  EXPECT_EQ(started.capture_lost->text(), rate_line);
  EXPECT_FALSE(started.metrics->stream_rebuilt.load());
  EXPECT_EQ(f.host->playing_streams(), 0u);
  // Without a stream the recording still waits for its stop, and the channel stays open until then.
  while (started.block_receiver.try_recv()) {
  }
  started.stop_flag->store(true);
  f.clock.advance(kStopPoll);
  EXPECT_FALSE(started.block_receiver.recv_blocking().has_value());
  ASSERT_TRUE(wait_until([&] { return lines.contains(kAudioThreadExitLine); }));
}

TEST(AudioCaptureHeal, AStopWithin200msSkipsTheHeal) {
  base::CapturedLines lines;
  CaptureFixture f;
  f.host->add_device(device("Silent", FakeFeed::silence()));
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, "fake:Silent");
  f.wait_parked();
  CaptureStarted started = f.start("fake:Silent");
  f.clock.advance(100ms);
  f.stop(started);
  EXPECT_FALSE(lines.contains_fragment("[audio-heal]"));
  EXPECT_FALSE(started.metrics->stream_rebuilt.load());
}

TEST(AudioCaptureFaults, OpeningErrorsAreTheStartResult) {
  struct Case {
    const char* what;
    std::function<void(FakeDeviceSetup&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"build refused", [](FakeDeviceSetup& d) { d.build_error = "busy"; }, "[audio] 创建录音流失败: busy"},
      {"start refused", [](FakeDeviceSetup& d) { d.play_error = "denied"; }, "[audio] 启动录音流失败: denied"},
      {"unsupported format", [](FakeDeviceSetup& d) { d.format = platform::os::SampleFormat::I32; },
       "[audio] 不支持的采样格式: i32"},
  };
  for (const auto& c : cases) {
    base::FrozenClock clock;
    auto host = std::make_shared<FakeAudioHost>();
    FakeDeviceSetup d = device("Mic");
    c.fault(d);
    host->add_device(std::move(d));
    AudioCapture capture(host, nullptr, prewarm_switch("off"));
    auto result = capture.start_audio_capture(kBlockChannelCapacity, std::nullopt).recv_blocking();
    ASSERT_TRUE(result.ok()) << c.what;
    ASSERT_FALSE(result->ok()) << c.what;
    EXPECT_EQ(result->error(), c.error) << c.what;
    EXPECT_TRUE(wait_until([&] { return capture.live_threads() == 0 && host->open_streams() == 0; })) << c.what;
  }
}

TEST(AudioCaptureFaults, AThreadThatCannotBeCreated) {
  base::FrozenClock clock;
  auto host = std::make_shared<FakeAudioHost>();
  host->add_device(device("Mic"));
  AudioCaptureOptions options;
  options.spawn_thread = [](std::function<void()>) -> base::Result<void> { return base::Err("no threads left"); };
  AudioCapture capture(host, nullptr, std::move(options));
  capture.rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  EXPECT_FALSE(capture.prewarm_pending());
  auto result = capture.start_audio_capture(kBlockChannelCapacity, std::nullopt).recv_blocking();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "[audio] 启动录音线程失败: no threads left");
}

TEST(AudioCaptureFaults, ALostDeviceMarksTheCaptureLostWithItsReason) {
  CaptureFixture f("off");
  FakeDeviceSetup lost = device("Flaky");
  lost.lost_after_blocks = 3;
  f.host->add_device(std::move(lost));
  CaptureStarted started = f.start("fake:Flaky");
  EXPECT_FALSE(started.capture_lost->raised());
  f.clock.advance(50ms);
  ASSERT_TRUE(wait_until([&] { return started.capture_lost->raised(); }));
  EXPECT_EQ(started.capture_lost->text(), "The requested device is no longer available.");
  f.stop(started, 0);
}

TEST(AudioCaptureFaults, ABlockingTeardownDoesNotKeepTheConsumerWaiting) {
  CaptureFixture f("off");
  FakeDeviceSetup stuck = device("Stuck");
  stuck.blocking_teardown = true;
  f.host->add_device(std::move(stuck));
  CaptureStarted started = f.start("fake:Stuck");
  f.clock.advance(30ms);
  ASSERT_TRUE(wait_until([&] { return started.block_receiver.buffered() >= 3; }));
  started.stop_flag->store(true);
  f.clock.advance(kStopPoll);
  std::size_t blocks = 0;
  while (started.block_receiver.recv_blocking()) ++blocks;  // ends though the teardown still waits
  EXPECT_GE(blocks, 1u);
  // The channel ends before the teardown begins; the teardown then waits until released.
  EXPECT_TRUE(wait_until([&] { return f.host->teardowns_waiting() == 1u; }));
  f.host->release_teardowns();
  EXPECT_TRUE(wait_until([&] { return f.capture->live_threads() == 0; }));
}

TEST(AudioCaptureFaults, AStartResultNobodyReceivesStopsTheCaptureAndReArms) {
  // Dropped at once the result may or may not have been delivered; dropped once the stream plays
  // it surely was, and only the abandoned block channel tells the audio thread to stop.
  for (const bool after_delivery : {false, true}) {
    SCOPED_TRACE(after_delivery ? "dropped after delivery" : "dropped at once");
    CaptureFixture f;
    f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
    f.wait_parked();
    {
      auto dropped = f.capture->start_audio_capture(kBlockChannelCapacity, std::nullopt);
      if (after_delivery) {
        ASSERT_TRUE(wait_until([&] { return f.host->playing_streams() == 1; }));
      }
    }
    EXPECT_TRUE(wait_until([&] {
      f.clock.advance(kStopPoll);
      return f.capture->stream_parked() && f.host->playing_streams() == 0 && f.capture->live_threads() == 1;
    }));
  }
}

TEST(AudioCapture, KeyDownToPlayIsMeasuredFromTheLastTriggerKeyDown) {
  CaptureFixture f("off");
  static_cast<void>(core::process_start_instant());
  f.clock.advance(5ms);
  core::record_trigger_key_down(base::Clock::now());
  EXPECT_EQ(core::last_key_down_us().load(), 5000u);
  f.clock.advance(37ms);
  CaptureStarted started = f.start();
  EXPECT_EQ(started.metrics->keydown_to_play_ms.load(), 37u);
  f.stop(started, 0);
}

TEST(AudioCapture, TwoHundredRecordingsHalfOnHotStreamsLeaveOneParkedStream) {
  CaptureFixture f;
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  std::size_t hot = 0;
  for (int i = 0; i < 200; ++i) {
    // Every other recording waits for the hot stream; the rest race the prewarm being built.
    if (i % 2 == 0) f.wait_parked();
    CaptureStarted started = f.start();
    if (started.metrics->prewarm.load()) ++hot;
    f.clock.advance(10ms);
    f.stop(started);
  }
  EXPECT_GE(hot, 100u);
  ASSERT_TRUE(wait_until([&] { return f.capture->stream_parked() && f.capture->live_threads() == 1; }));
  EXPECT_EQ(f.host->open_streams(), 1u);
  EXPECT_EQ(f.host->playing_streams(), 0u);
}

// Each recording's prewarm used to allocate its own block pool and channel (megabytes each time);
// once a recording's consumer let go of them they serve a later stream.
TEST(AudioCapture, LaterStreamsReuseTheBlockPoolsAndChannelsOfEndedRecordings) {
  CaptureFixture f;
  f.capture->rearm_mic_prewarm(kBlockChannelCapacity, std::nullopt);
  for (int i = 0; i < 20; ++i) {
    f.wait_parked();
    CaptureStarted started = f.start();
    f.clock.advance(10ms);
    f.stop(started);
  }
  // The prewarm after a recording may be built before that recording's consumer let go, and a
  // slow machine (a sanitizer build under load made 7) has several on their way back at once: a
  // few sets take turns, never one per recording as before (21 here).
  const AudioCapture::BuffersMade made = f.capture->buffers_made();
  EXPECT_LE(made.pools, 10U);
  EXPECT_LE(made.channels, 10U);
}

}  // namespace
}  // namespace voxella::desktop
