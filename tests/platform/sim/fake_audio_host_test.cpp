// What the fake audio host adds beyond the port's contract: pacing by the project clock, its
// feeds and its fault switches.
#include "platform/sim/fake_audio_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "support/audio_test_fixtures.h"

namespace voxella::platform::sim {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::wait_until;

struct Counted {
  std::mutex mutex;
  std::vector<std::vector<float>> blocks;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return blocks.size();
  }
};

os::F32DataCallback keep(Counted& counted) {
  return [&counted](std::span<const float> s) {
    std::lock_guard lock(counted.mutex);
    counted.blocks.emplace_back(s.begin(), s.end());
  };
}

std::unique_ptr<os::InputStream> build(FakeAudioHost& host, Counted& counted,
                                       std::optional<std::uint32_t> frames = {}) {
  auto device = host.default_input_device();
  auto config = device->default_input_config();
  auto stream = device->build_input_stream({config->channels, config->sample_rate_hz, frames}, keep(counted), {});
  return stream ? std::move(*stream) : nullptr;
}

TEST(FakeAudioHost, AFrozenClockDeliversExactlyTheBlocksOfTheTimeItAdvances) {
  base::FrozenClock clock;
  FakeAudioHost host;
  FakeDeviceSetup setup;
  setup.name = "Mic";
  setup.sample_rate_hz = 16000;
  host.add_device(setup);
  host.set_block_period(20ms);
  Counted counted;
  auto stream = build(host, counted);
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counted.count(), 0u);
  clock.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return counted.count() == 5; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counted.count(), 5u);
  EXPECT_EQ(counted.blocks[0].size(), 320u);  // 20 ms at 16 kHz
}

TEST(FakeAudioHost, PlaysAWavFileOnceOnEveryChannel) {
  if (auto missing = core::testing::missing_tool({"sox"}); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  core::testing::TempDir dir;
  const std::string wav = dir.file("tone.wav");
  // 25 ms of a 16-bit mono tone at 8 kHz: 200 frames.
  ASSERT_EQ(core::testing::run_command("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 0.025 sine 500 vol 0.5").status,
            0);
  auto feed = FakeFeed::wav_file(wav);
  ASSERT_TRUE(feed) << feed.error();
  FakeAudioHost host;
  FakeDeviceSetup setup;
  setup.name = "Mic";
  setup.channels = 2;
  setup.sample_rate_hz = 8000;
  setup.feed = *feed;
  host.add_device(setup);
  Counted counted;
  auto stream = build(host, counted);
  ASSERT_TRUE(stream->play());
  ASSERT_TRUE(wait_until([&] { return counted.count() == 3; }));
  std::this_thread::sleep_for(50ms);
  stream.reset();
  ASSERT_EQ(counted.count(), 3u);  // 80 + 80 + 40 frames, then the feed has ended
  EXPECT_EQ(counted.blocks[2].size(), 80u);
  float peak = 0;
  for (const auto& block : counted.blocks) {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      EXPECT_EQ(block[i], block[i + 1]);
      peak = std::max(peak, std::fabs(block[i]));
    }
  }
  EXPECT_NEAR(peak, 0.5, 0.02);

  EXPECT_FALSE(FakeFeed::wav_file(dir.file("missing.wav")));
}

// A 1 kHz microphone (10 frames a 10 ms block) whose own feed is a tone.
void add_tone_mic(FakeAudioHost& host) {
  FakeDeviceSetup setup;
  setup.name = "Mic";
  setup.sample_rate_hz = 1000;
  setup.feed = FakeFeed::tone(100, 0.5);
  host.add_device(setup);
}

// What a stream of the default device started now hears in `blocks` blocks of the frozen clock;
// the stream is gone afterwards.
std::vector<std::vector<float>> listen(FakeAudioHost& host, base::FrozenClock& clock, std::size_t blocks) {
  Counted counted;
  auto stream = build(host, counted);
  EXPECT_TRUE(stream->play());
  clock.advance(10ms * blocks);
  EXPECT_TRUE(wait_until([&] { return counted.count() == blocks; }));
  stream.reset();
  return counted.blocks;
}

TEST(FakeAudioHost, TheNextStreamPlaysALoadedFeedOnceThenSilenceAndLaterStreamsTheDeviceFeed) {
  base::FrozenClock clock;
  FakeAudioHost host;
  add_tone_mic(host);
  EXPECT_FALSE(host.play_next("fake:Other", FakeFeed::samples({1.0f})));
  // 15 frames: one full block, then five frames and five of silence in the second.
  ASSERT_TRUE(host.play_next("fake:Mic", FakeFeed::samples(std::vector<float>(15, 0.25f))));

  std::vector<float> heard;
  for (const auto& block : listen(host, clock, 4)) {
    ASSERT_EQ(block.size(), 10u);
    heard.insert(heard.end(), block.begin(), block.end());
  }
  std::vector<float> expected(15, 0.25f);
  expected.resize(40, 0.0f);
  EXPECT_EQ(heard, expected);

  const auto later = listen(host, clock, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0], std::vector<float>(10, 0.25f));
  EXPECT_NE(later[0], std::vector<float>(10, 0.0f));  // the device's tone again
}

// A loaded voice goes on while no stream listens, as a speaker does: a stream reopened meanwhile
// (the capture's rebuild of a silent hot stream) hears the rest of it, not the device's feed.
TEST(FakeAudioHost, AStreamStartedWhileALoadedFeedPlaysHearsItFromWhereItHasGotTo) {
  base::FrozenClock clock;
  FakeAudioHost host;
  add_tone_mic(host);
  std::vector<float> voice(50);
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i + 1) / 100.0f;
  ASSERT_TRUE(host.play_next("fake:Mic", FakeFeed::samples(voice)));
  const auto frames = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    return std::vector<float>(voice.begin() + from, voice.begin() + to);
  };

  const auto first = listen(host, clock, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], frames(0, 10));
  clock.advance(10ms);  // frames 10..19 play to nobody

  const auto reopened = listen(host, clock, 4);
  ASSERT_EQ(reopened.size(), 4u);
  EXPECT_EQ(reopened[0], frames(20, 30));
  EXPECT_EQ(reopened[2], frames(40, 50));
  EXPECT_EQ(reopened[3], std::vector<float>(10, 0.0f));  // played out: silence, as for the first

  // Started after it has played out: the device's own feed.
  const auto later = listen(host, clock, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0], std::vector<float>(10, 0.0f));
  EXPECT_NE(later[0], frames(0, 10));
}

TEST(FakeAudioHost, FaultSwitchesAndCounts) {
  FakeAudioHost host;
  FakeDeviceSetup setup;
  setup.name = "Mic";
  setup.play_error = "play refused";
  setup.rate_after_open = 44100;
  host.add_device(setup);
  Counted counted;
  auto stream = build(host, counted);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(host.open_streams(), 1u);
  auto played = stream->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "play refused");
  EXPECT_EQ(host.playing_streams(), 0u);
  EXPECT_EQ(host.default_input_device()->default_input_config()->sample_rate_hz, 44100u);
  stream.reset();
  EXPECT_EQ(host.open_streams(), 0u);
  EXPECT_EQ(host.streams_built(), 1u);

  // A callback of another format than the device's is refused.
  auto device = host.default_input_device();
  auto wrong = device->build_input_stream({1, 44100, std::nullopt}, os::I16DataCallback{[](auto) {}}, {});
  EXPECT_FALSE(wrong);
}

TEST(FakeAudioHost, ABlockingTeardownWaitsUntilReleased) {
  FakeAudioHost host;
  FakeDeviceSetup setup;
  setup.name = "Mic";
  setup.blocking_teardown = true;
  host.add_device(setup);
  Counted counted;
  auto stream = build(host, counted);
  ASSERT_TRUE(stream->play());
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    stream.reset();
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return host.teardowns_waiting() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(host.open_streams(), 1u);
  host.release_teardowns();
  dropper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(host.open_streams(), 0u);
}

}  // namespace
}  // namespace voxella::platform::sim
