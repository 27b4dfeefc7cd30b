/*
 * Checks the microphone probe at two levels: `ProbeLevelSink` alone, fed blocks by hand, and the
 * whole `MicProbe` service with its threads over a simulated host. `start_mic_probe` hands out the
 * next id, stops an earlier probe and leaves the opening to a thread, so a device failure comes
 * later as a log line and one level event with an error text. A running probe sends smoothed
 * levels through the application handle every 80 ms. Time is frozen, so the threads move on, and
 * notice their stop flags, as a test advances the clock.
 */
#include "desktop/audio/mic_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/clock.h"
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

// Records every emit; refuses them all with `refusal` when set.
class RecordingApp final : public platform::os::ApplicationHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (refusal) return base::Err(*refusal);
    if (event == kMicProbeLevelEvent) payloads_.emplace_back(payload);
    return base::Ok();
  }
  base::Result<void> emit_to(std::string_view, std::string_view, std::string_view) override { return base::Ok(); }
  // Returned as a copy because probe threads may emit while a test looks at the list.
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> payloads_of(std::uint64_t probe_id) const {
    std::vector<std::string> out;
    for (auto& p : payloads()) {
      if (field(p, "probe_id") == static_cast<double>(probe_id)) out.push_back(p);
    }
    return out;
  }
  // Gives -1 when the payload does not parse or has no such number, a value that none of the
  // checks here expects.
  static double field(const std::string& payload, std::string_view key) {
    auto value = base::json::parse(payload);
    const auto* found = value ? value->find(key) : nullptr;
    return found && found->is_number() ? found->as_double() : -1.0;
  }
  std::optional<std::string> refusal;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

std::vector<float> block_of(float peak, std::size_t n = 480) { return std::vector<float>(n, peak); }

// A sink on a frozen clock, fed a block every 10 ms.
struct SinkFixture {
  // Declared first so that time is already frozen when the sink, the last member, is built.
  base::FrozenClock clock;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  ProbeLevelSink sink{app, 7, std::nullopt};

  // Feeds `blocks` blocks of `peak`, one per 10 ms (the clock moved before each).
  void feed(float peak, int blocks) {
    const auto samples = block_of(peak);
    for (int i = 0; i < blocks; ++i) {
      clock.advance(10ms);
      sink.on_probe_block(samples);
    }
  }
  std::vector<double> levels() const {
    std::vector<double> out;
    for (auto& p : app->payloads()) out.push_back(RecordingApp::field(p, "level"));
    return out;
  }
};

// The windows ending at 80 and 160 ms fall in the warm-up and are discarded; the one ending at 240
// ms is the first to emit. The 80 further blocks are 800 ms, which is ten more emissions.
TEST(ProbeLevelSink, NothingInTheWarmUpThenOneEmissionPer80ms) {
  SinkFixture f;
  f.feed(0.5f, 19);  // up to 190 ms
  EXPECT_TRUE(f.app->payloads().empty());
  f.feed(0.5f, 5);  // 240 ms: 80 ms after the last window reset at 160 ms
  ASSERT_EQ(f.app->payloads().size(), 1u);
  EXPECT_EQ(f.app->payloads()[0], R"({"probe_id":7,"device_id":null,"level":0.7,"peak":0.7})");
  f.feed(0.5f, 80);
  EXPECT_EQ(f.app->payloads().size(), 11u);  // 240, 320, ... 1040
}

// Rising takes 0.7 of the new value and 0.3 of the old: 0.7, then 0.7 + 0.21 = 0.91, then 0.7 +
// 0.273 = 0.973. The first 16 blocks cover the warm-up and each 8 after that give one emission, 30
// in all. A steady input comes to count as background, which is why the level later sinks.
TEST(ProbeLevelSink, AConstantPeakRisesThenSinksAsTheNoiseFloorClimbs) {
  SinkFixture f;
  f.feed(0.5f, 16 + 8 * 30);
  const auto levels = f.levels();
  ASSERT_GE(levels.size(), 30u);
  EXPECT_NEAR(levels[0], 0.7, 1e-6);
  EXPECT_NEAR(levels[1], 0.91, 1e-6);
  EXPECT_NEAR(levels[2], 0.973, 1e-6);
  // Raw stays 1.0 through the 18th emission: the level only rises.
  for (std::size_t i = 1; i < 18; ++i) EXPECT_GE(levels[i], levels[i - 1]) << i;
  // The 19th falls below 1.0 raw, so the level falls by the falling weights.
  EXPECT_LT(levels[18], levels[17]);
  // From the 24th raw is 0: each level is 0.7 of the one before.
  for (std::size_t i = 23; i < 30; ++i) EXPECT_NEAR(levels[i], 0.7 * levels[i - 1], 1e-6) << i;
}

TEST(ProbeLevelSink, PeakHoldHalvesIn1200msAndIdleStepsDecayTheLevel) {
  SinkFixture f;
  f.feed(0.0f, 24);  // first emission at 240 ms, level 0
  ASSERT_EQ(f.app->payloads().size(), 1u);
  // Seven silent blocks and a loud one make up one window, and the window's largest peak counts,
  // so a single loud block is enough for the full 0.7.
  f.feed(0.0f, 7);
  f.feed(1.0f, 1);  // 320 ms: an emission with the loud peak
  ASSERT_EQ(f.app->payloads().size(), 2u);
  const double held = RecordingApp::field(f.app->payloads()[1], "peak");
  EXPECT_NEAR(held, 0.7, 1e-6);
  f.feed(0.0f, 120);  // 1200 ms later, an emission falls on 1520 ms
  const auto last = f.app->payloads().back();
  EXPECT_NEAR(RecordingApp::field(last, "peak"), held / 2, 1e-3);

  // Idle steps: nothing before 80 ms since the last emission, then the level × 0.85.
  f.sink.meter().lock_ignoring_poison()->level = 1.0f;
  const std::size_t before = f.app->payloads().size();
  // Two halves of 40 ms: the first is too early, the second completes the 80 ms and emits. An idle
  // emission restarts the wait, hence the full 80 ms before the next.
  f.clock.advance(40ms);
  f.sink.idle_step();
  EXPECT_EQ(f.app->payloads().size(), before);
  f.clock.advance(40ms);
  f.sink.idle_step();
  f.clock.advance(80ms);
  f.sink.idle_step();
  const auto levels = f.levels();
  ASSERT_EQ(levels.size(), before + 2);
  EXPECT_NEAR(levels[before], 0.85, 1e-6);
  EXPECT_NEAR(levels[before + 1], 0.7225, 1e-6);
}

TEST(ProbeLevelSink, ARefusedEmitIsLoggedAndTheMeterGoesOn) {
  base::CapturedLines lines;
  SinkFixture f;
  f.app->refusal = "windows gone";
  f.feed(0.5f, 24);
  f.app->refusal.reset();
  f.feed(0.5f, 8);
  base::flush_realtime_lines();
  EXPECT_TRUE(lines.contains_fragment("[mic_probe] emit 失败: windows gone"));
  ASSERT_EQ(f.app->payloads().size(), 1u);
  // The level moves on even when its emit is refused: 0.7 was refused at 240 ms and still feeds
  // the one at 320 ms, 0.7 + 0.3 * 0.7 = 0.91. A skipped update would give 0.7 here.
  EXPECT_NEAR(RecordingApp::field(f.app->payloads()[0], "level"), 0.91, 1e-6);  // the refused one counted
}

// An absent device id is written as null and an empty one stays "", so the two can be told apart.
// The error key appears only when there is an error.
TEST(MicProbeLevel, KeysInOrderWithTheGivenDeviceIdAndTheFallbackError) {
  struct Case {
    MicProbeLevel level;
    std::string_view json;
  };
  const Case cases[] = {
      {{1, std::nullopt, 0.5f, 0.25f, std::nullopt}, R"({"probe_id":1,"device_id":null,"level":0.5,"peak":0.25})"},
      {{2, "", 0.1f, 0.0f, std::nullopt}, R"({"probe_id":2,"device_id":"","level":0.1,"peak":0.0})"},
      {{3, "fake:\"Mic\"", 0.0f, 0.0f, "设备未找到"},
       R"({"probe_id":3,"device_id":"fake:\"Mic\"","level":0.0,"peak":0.0,"error":"设备未找到"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json(out, c.level);
    EXPECT_EQ(out, c.json);
  }
}

// The probe service over a fake host on a frozen clock.
struct ProbeFixture {
  explicit ProbeFixture(MicProbeOptions options = {}) : probe(host, app, std::move(options)) {}
  // The threads wait on the frozen clock, so stopping alone does not end them; time has to be
  // moved until they have left. This runs before the members are destroyed, while host and app
  // still exist.
  ~ProbeFixture() {
    stop_mic_probe(probe);
    wait_until([&] {
      clock.advance(kProbeLoopStep);
      return probe.live_threads() == 0;
    });
  }
  // Lets stopped probe threads see their flags and finish; true once `left` threads remain.
  bool settle(std::size_t left) {
    return wait_until([&] {
      clock.advance(kProbeLoopStep);
      return probe.live_threads() == left;
    });
  }
  // Returns 0 on failure, which is no probe's id since counting starts at 1.
  std::uint64_t start(std::optional<std::string> id = std::nullopt) {
    auto started = start_mic_probe(probe, std::move(id));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? *started : 0;
  }

  base::FrozenClock clock;
  base::CapturedLines lines;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  MicProbe probe;
};

TEST(MicProbe, IdsCountEveryStartAndANewStartStopsTheOldProbe) {
  ProbeFixture f;
  f.host->add_device(device("Desk"));
  EXPECT_EQ(f.start(), 1u);
  // The start returns before the stream plays; without this wait, the count of built streams taken
  // next could miss it.
  ASSERT_TRUE(wait_until([&] { return f.host->playing_streams() == 1; }));
  const auto built = f.host->streams_built();
  EXPECT_EQ(f.start("fake:Gone"), 2u);
  ASSERT_TRUE(wait_until([&] { return f.lines.contains_fragment("[mic_probe] probe_id=2 启动失败: 设备未找到"); }));
  EXPECT_EQ(f.host->streams_built(), built);  // no fall-back to the default device
  ASSERT_TRUE(wait_until([&] { return !f.app->payloads_of(2).empty(); }));
  EXPECT_EQ(f.app->payloads_of(2),
            std::vector<std::string>{
                R"({"probe_id":2,"device_id":"fake:Gone","level":0.0,"peak":0.0,"error":"设备未找到"})"});
  EXPECT_TRUE(f.settle(0));
  EXPECT_TRUE(f.lines.contains("[mic_probe] probe_id=1 已退出"));
  EXPECT_EQ(f.start(), 3u);
  ASSERT_TRUE(wait_until([&] { return f.lines.contains("[mic_probe] probe_id=3 已启动"); }));
  EXPECT_EQ(f.host->playing_streams(), 1u);
  ASSERT_TRUE(wait_until([&] {
    f.clock.advance(10ms);
    return f.app->payloads_of(3).size() >= 2;
  }));
  EXPECT_EQ(RecordingApp::field(f.app->payloads_of(3)[0], "probe_id"), 3.0);
}

// Both forms open the same device; the payload gives back which of them was asked for.
TEST(MicProbe, AnEmptyIdMeansTheDefaultDeviceAndIsKeptInThePayload) {
  for (const std::optional<std::string>& id : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ProbeFixture f;
    f.host->add_device(device("Desk"));
    const auto probe_id = f.start(id);
    ASSERT_TRUE(wait_until([&] {
      f.clock.advance(10ms);
      return !f.app->payloads_of(probe_id).empty();
    }));
    const std::string payload = f.app->payloads_of(probe_id)[0];
    EXPECT_NE(payload.find(id ? R"("device_id":"")" : R"("device_id":null)"), std::string::npos) << payload;
    EXPECT_EQ(payload.find("error"), std::string::npos);
  }
}

TEST(MicProbe, DevicesThatCannotBeOpenedGiveOneFallbackEventWithTheirText) {
  struct Case {
    std::function<void(FakeDeviceSetup&)> fault;
    std::string message;
  };
  // The first four rows each get one step further into the opening: config, format, build, play.
  // The last row adds no device at all.
  const std::vector<Case> cases{
      {[](FakeDeviceSetup& d) { d.config_error = "no config"; }, "设备配置不可用: no config"},
      {[](FakeDeviceSetup& d) { d.format = platform::os::SampleFormat::I32; }, "不支持的采样格式: i32"},
      {[](FakeDeviceSetup& d) { d.build_error = "busy"; }, "创建录音流失败: busy"},
      {[](FakeDeviceSetup& d) { d.play_error = "refused"; }, "启动录音流失败: refused"},
      {nullptr, "未找到默认麦克风"},
  };
  for (const auto& c : cases) {
    ProbeFixture f;
    if (c.fault) {
      auto mic = device("Desk");
      c.fault(mic);
      f.host->add_device(std::move(mic));
    }
    const auto id = f.start();
    // A failed probe ends without the clock being moved. Waiting for its thread first makes the
    // payload count below final.
    ASSERT_TRUE(wait_until([&] { return f.probe.live_threads() == 0; })) << c.message;
    EXPECT_TRUE(f.lines.contains(fmt::format("[mic_probe] probe_id={} 启动失败: {}", id, c.message))) << c.message;
    const auto payloads = f.app->payloads();
    ASSERT_EQ(payloads.size(), 1u) << c.message;
    EXPECT_NE(payloads[0].find(R"("level":0.0,"peak":0.0,"error":")" + c.message + "\""), std::string::npos);
    EXPECT_EQ(f.host->open_streams(), 0u) << c.message;
  }
}

TEST(MicProbe, AStreamErrorIsLoggedPerFormatAndTheProbeGoesOn) {
  ProbeFixture f;
  auto mic = device("Desk");
  mic.format = platform::os::SampleFormat::I16;
  mic.warning_after_blocks = 3;
  mic.stream_error_text = "glitch";
  f.host->add_device(std::move(mic));
  const auto id = f.start();
  ASSERT_TRUE(wait_until([&] {
    f.clock.advance(10ms);
    // With a block every 10 ms the third comes well before the first level at 240 ms, so three
    // levels show that the probe went on after the warning.
    return f.lines.contains("[mic_probe] 采集错误(i16): glitch") && f.app->payloads_of(id).size() >= 3;
  }));
  EXPECT_EQ(f.host->playing_streams(), 1u);
}

TEST(MicProbe, StopWithoutAProbeAndAPoisonedStateAndAThreadThatCannotStart) {
  {
    ProbeFixture f;
    stop_mic_probe(f.probe);  // nothing runs: nothing happens
    try {
      // An exception that unwinds through the held guard poisons the lock. After that
      // `start_mic_probe` refuses, while `lock_ignoring_poison` and `stop_mic_probe` carry on.
      auto guard = f.probe.state().lock_ignoring_poison();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto refused = start_mic_probe(f.probe, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "[mic_probe] 状态锁中毒");
    stop_mic_probe(f.probe);
  }
  MicProbeOptions options;
  options.spawn_thread = [](std::function<void()>) -> base::Result<void> { return base::Err("no threads"); };
  ProbeFixture f(std::move(options));
  auto refused = start_mic_probe(f.probe, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "[mic_probe] 启动探测线程失败: no threads");
  // No stop flag is left behind for a thread that never ran, but the id is used up.
  EXPECT_EQ(f.probe.state().lock_ignoring_poison()->probe_stop, nullptr);
  EXPECT_EQ(f.probe.state().lock_ignoring_poison()->last_probe_id, 1u);
}

TEST(MicProbe, RapidTogglingLeavesAtMostOneProbeAndEndsEveryThread) {
  ProbeFixture f;
  f.host->add_device(device("Desk"));
  for (int i = 0; i < 100; ++i) {
    f.start();
    // Stops follow rounds 1, 4, 7 and so on up to 97; the last round is 99, and 99 % 3 is 0.
    if (i % 3 == 1) stop_mic_probe(f.probe);
    f.clock.advance(10ms);
  }
  // The 100th start was not stopped: it alone is left.
  EXPECT_TRUE(f.settle(1));
  // At most one and not exactly one, because the remaining thread may not have opened its stream
  // yet.
  EXPECT_TRUE(wait_until([&] { return f.host->open_streams() <= 1; }));
  EXPECT_LE(f.host->playing_streams(), 1u);
  stop_mic_probe(f.probe);
  EXPECT_TRUE(f.settle(0));
  EXPECT_EQ(f.host->open_streams(), 0u);
  EXPECT_EQ(f.probe.state().lock_ignoring_poison()->last_probe_id, 100u);
}

}  // namespace
}  // namespace voxella::desktop
