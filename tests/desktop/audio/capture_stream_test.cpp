/*
 * Opens capture streams on a simulated audio host and checks what reaches the block sink, the
 * metrics, the log and the device-lost mark. `open_capture_stream` picks a device, reads its
 * config, builds a callback for its sample format and returns the stream in a record. Once
 * playing, the callback downmixes to mono and hands blocks on while `active` is set and
 * `stop_flag` is not; both are shared through `CaptureSinks`. The last test covers the probe's
 * callbacks, which deliver plain spans under a stop flag of their own.
 */
#include "desktop/audio/capture_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "platform/platform_test_support.h"
#include "platform/sim/fake_audio_host.h"

namespace voxella::desktop {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;
using platform::sim::FakeAudioHost;
using platform::sim::FakeDeviceSetup;
using platform::sim::FakeFeed;
using platform::testing::wait_until;

// Keeps every block it is given, as the recording's block channel would.
class KeptBlocks final : public CaptureBlockSink {
 public:
  // Holding the blocks keeps their buffers out of the pool, which is what lets a test run the pool
  // dry. The lock is needed because the stream delivers while the test thread polls the count.
  void on_capture_block(MonoBlock block) noexcept override {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  std::vector<std::vector<float>> samples() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<float>> out;
    for (const auto& block : blocks_) out.emplace_back(block.samples().begin(), block.samples().end());
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<MonoBlock> blocks_;
};

// The cast to 16 bits wraps, so one helper serves signed and unsigned samples: -32768 becomes
// 0x8000 and is written as 00 80, while 65535 becomes FF FF.
std::vector<std::uint8_t> le16_bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) {
    const auto bits = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

FakeDeviceSetup device(std::string name, std::uint16_t channels = 1, platform::os::SampleFormat format = platform::os::SampleFormat::F32) {
  FakeDeviceSetup setup;
  setup.name = std::move(name);
  setup.channels = channels;
  setup.format = format;
  return setup;
}

// Samples map to a range from -1 to just below 1: u16 65535 gives (65535 - 32768) / 32768 and i16
// 32767 gives 32767 / 32768, both 0.99997. The frame count is the sample count divided by the
// channels, rounded down, so the fifth sample, 1.0, is left out on two channels.
TEST(CaptureConversion, SixteenBitFormatsScaleAndChannelsAverage) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    std::vector<float> f32;
    std::uint16_t channels;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"u16 0, midpoint, top", {}, {0, 32768, 65535}, {}, 1, {-1.0f, 0.0f, 0.99997f}},
      {"i16 bottom and top", {-32768, 0, 32767}, {}, {}, 1, {-1.0f, 0.0f, 0.99997f}},
      {"stereo f32 is the mean", {}, {}, {0.5f, -0.25f, 1.0f, 0.0f}, 2, {0.125f, 0.5f}},
      {"5 samples on 2 channels give 2 frames", {}, {}, {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, 2, {0.3f, 0.7f}},
      {"stereo i16 mean", {16384, -16384, 32767, 32767}, {}, {}, 2, {0.0f, 0.99997f}},
  };
  for (const Case& c : cases) {
    // Eight slots are more than any row needs, and 42 lies outside the sample range, so a frame
    // that was counted but not written shows up.
    std::vector<float> out(8, 42.0f);
    std::size_t n = 0;
    if (!c.i16.empty()) n = downmix_to_mono(std::span<const std::int16_t>(c.i16), c.channels, out);
    if (!c.u16.empty()) n = downmix_to_mono(std::span<const std::uint16_t>(c.u16), c.channels, out);
    if (!c.f32.empty()) n = downmix_to_mono(std::span<const float>(c.f32), c.channels, out);
    ASSERT_EQ(n, c.expected.size()) << c.what;
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-5) << c.what << " sample " << i;
  }
}

// Member order matters: `sinks` is built from `kept`, and `record`, declared last, is destroyed
// first, so the stream goes before the sinks it feeds.
struct OpenedRecording {
  std::shared_ptr<KeptBlocks> kept = std::make_shared<KeptBlocks>();
  CaptureSinks sinks = make_capture_sinks(kept);
  base::Result<CaptureStreamRecord> record = base::Err("not opened");
};

OpenedRecording open_on(FakeAudioHost& host, std::optional<std::string> selection = std::nullopt) {
  OpenedRecording opened;
  opened.record = open_capture_stream(host, selection, opened.sinks);
  return opened;
}

TEST(CaptureStream, DeviceSamplesReachTheSinkAsMonoF32InEveryFormat) {
  struct Case {
    platform::os::SampleFormat format;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
    std::uint8_t capture_fmt;
  };
  const Case cases[] = {
      {platform::os::SampleFormat::U16, 1, le16_bytes({0, 32768, 65535}), {-1.0f, 0.0f, 0.99997f}, core::kCaptureFmtU16},
      {platform::os::SampleFormat::I16, 1, le16_bytes({-32768, 32767}), {-1.0f, 0.99997f}, core::kCaptureFmtI16},
      {platform::os::SampleFormat::I16, 2, le16_bytes({16384, 0, -16384, -16384}), {0.25f, -0.5f}, core::kCaptureFmtI16},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    FakeDeviceSetup setup = device("Mic", c.channels, c.format);
    setup.feed = FakeFeed::raw_bytes(c.bytes);
    host.add_device(setup);
    OpenedRecording opened = open_on(host);
    ASSERT_TRUE(opened.record) << opened.record.error();
    EXPECT_EQ(opened.sinks.metrics->capture_fmt.load(), c.capture_fmt);
    // Set before `play()`: the feed is finite, so a block discarded while inactive would not come
    // again and the wait below would fail.
    opened.sinks.active->store(true);
    ASSERT_TRUE(opened.record->stream->play());
    ASSERT_TRUE(wait_until([&] { return opened.kept->count() >= 1; }));
    opened.record->stream.reset();
    const auto blocks = opened.kept->samples();
    ASSERT_EQ(blocks.size(), 1u) << "a finite feed gives one short block";
    ASSERT_EQ(blocks[0].size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(blocks[0][i], c.expected[i], 1e-5);
  }
}

TEST(CaptureStream, SlicesBeforeActiveOrAfterStopChangeNothing) {
  base::FrozenClock clock;
  FakeAudioHost host;
  FakeDeviceSetup setup = device("Mic");
  setup.feed = FakeFeed::tone(440, 0.5);
  host.add_device(setup);
  OpenedRecording opened = open_on(host);
  ASSERT_TRUE(opened.record) << opened.record.error();
  ASSERT_TRUE(opened.record->stream->play());

  clock.advance(50ms);  // five blocks while not active
  ASSERT_TRUE(wait_until([&] { return host.playing_streams() == 1; }));
  // Nothing signals that a block was discarded, so the test gives the stream real time in which to
  // deliver one wrongly.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(opened.kept->count(), 0u);

  opened.sinks.active->store(true);
  // 20 ms is two blocks. Stopping at exactly 2 also shows that the five earlier ones were thrown
  // away and not held back.
  clock.advance(20ms);
  ASSERT_TRUE(wait_until([&] { return opened.kept->count() == 2; }));

  opened.sinks.stop_flag->store(true);
  clock.advance(50ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(opened.kept->count(), 2u);
  // A slice turned away by the flags does not count as a dropped block.
  EXPECT_EQ(opened.sinks.dropped_blocks->load(), 0u);
}

TEST(CaptureStream, AnExhaustedPoolDropsAndCountsInsteadOfAllocating) {
  base::FrozenClock clock;
  FakeAudioHost host;
  host.add_device(device("Mic"));
  OpenedRecording opened = open_on(host);
  ASSERT_TRUE(opened.record);
  opened.sinks.active->store(true);
  ASSERT_TRUE(opened.record->stream->play());
  const std::size_t pool = block_pool_shape(48000).blocks;
  // One block falls due per 10 ms, so this is the pool's whole stock plus three. `KeptBlocks`
  // gives none back, and the last three find the pool empty.
  clock.advance(std::chrono::milliseconds{10 * (pool + 3)});
  // A block ends up either kept or dropped, so the sum tells when all are dealt with, whatever the
  // split.
  ASSERT_TRUE(wait_until([&] { return opened.kept->count() + opened.sinks.dropped_blocks->load() == pool + 3; }));
  EXPECT_EQ(opened.kept->count(), pool);
  EXPECT_EQ(opened.sinks.dropped_blocks->load(), 3u);
}

// A selection that parses as an id is compared with ids alone; one that does not parse is compared
// with names, case included. The log line shows which path was taken.
TEST(DeviceResolution, IdsMatchIdsOnlyAndNamesMatchExactly) {
  FakeAudioHost host;
  host.add_device(device("Desk Mic"));
  host.add_device(device("USB Mic"));
  base::CapturedLines lines;

  auto by_id = resolve_input_device(host, "fake:USB Mic");
  ASSERT_NE(by_id, nullptr);
  EXPECT_EQ(*by_id->id(), "fake:USB Mic");

  EXPECT_EQ(resolve_input_device(host, "fake:Desk Mic (unplugged)"), nullptr);
  EXPECT_TRUE(lines.contains(kParsedIdNotFoundLine));

  auto by_name = resolve_input_device(host, "USB Mic");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(*by_name->id(), "fake:USB Mic");
  EXPECT_TRUE(lines.contains(kIdParseFailedLine));
  EXPECT_EQ(resolve_input_device(host, "usb mic"), nullptr);

  // An id form never falls back to matching a device's name.
  FakeDeviceSetup named_like_id = device("fake:Named Like An Id");
  // The device's name equals the selection below but its id does not, so a match could only come
  // from comparing names.
  named_like_id.id = "fake:other";
  host.add_device(named_like_id);
  EXPECT_EQ(resolve_input_device(host, "fake:Named Like An Id"), nullptr);
}

// `resolve_input_device` gives null for a missing device, and `open_capture_stream` turns that
// into the default device. The marker in the selection is a text that no device here carries, so
// finding it in a line would mean that the selection itself was logged.
TEST(DeviceResolution, UnpluggedSelectionFallsBackToTheDefaultAndIsNeverLogged) {
  const std::string selection = "fake:Marker-7f3a Headset";
  FakeAudioHost host;
  host.add_device(device("Desk Mic"));
  base::CapturedLines lines;
  OpenedRecording opened = open_on(host, selection);
  ASSERT_TRUE(opened.record) << opened.record.error();
  EXPECT_EQ(opened.record->device_id, "fake:Desk Mic");
  EXPECT_EQ(opened.record->sample_rate_hz, 48000u);
  EXPECT_TRUE(lines.contains(kParsedIdNotFoundLine));
  EXPECT_TRUE(lines.contains(kChosenDeviceFallbackLine));
  EXPECT_TRUE(lines.contains("[audio] 使用麦克风: Desk Mic"));
  EXPECT_TRUE(lines.contains("[audio] 设备配置: 48000Hz, 1 通道, 格式: f32"));
  EXPECT_FALSE(lines.contains_fragment("Marker-7f3a"));

  OpenedRecording named = open_on(host, "Desk Mic");
  ASSERT_TRUE(named.record);
  EXPECT_TRUE(lines.contains(kUsingChosenDeviceLine));
}

TEST(CaptureStream, OpeningFailuresGiveTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeDeviceSetup&)> fault;
    std::string expected;
    std::uint8_t capture_fmt_after;  // kUntouched when the open ends before the format is read
    bool has_device = true;
  };
  constexpr std::uint8_t kUntouched = 7;
  // The rows follow the order of the open: find the device, read its config, choose by format,
  // build the stream. A refused build has therefore already left F32 in the metric, while i32
  // leaves the unknown mark.
  const Case cases[] = {
      {"no device", [](FakeDeviceSetup&) {}, "[audio] 未找到麦克风设备", kUntouched, false},
      {"config unreadable", [](FakeDeviceSetup& d) { d.config_error = "device busy"; },
       "[audio] 获取设备配置失败: device busy", kUntouched},
      {"i32 format", [](FakeDeviceSetup& d) { d.format = platform::os::SampleFormat::I32; }, "[audio] 不支持的采样格式: i32",
       core::kCaptureFmtUnknown},
      {"build refused", [](FakeDeviceSetup& d) { d.build_error = "exclusive mode"; },
       "[audio] 创建录音流失败: exclusive mode", core::kCaptureFmtF32},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    FakeDeviceSetup setup = device("Mic");
    c.fault(setup);
    if (c.has_device) host.add_device(setup);
    OpenedRecording opened;
    // Has to happen between making the sinks and opening, which is why `open_on` is not used here.
    opened.sinks.metrics->capture_fmt.store(kUntouched);
    opened.record = open_capture_stream(host, std::nullopt, opened.sinks);
    ASSERT_FALSE(opened.record) << c.what;
    EXPECT_EQ(opened.record.error(), c.expected) << c.what;
    EXPECT_EQ(opened.sinks.metrics->capture_fmt.load(), c.capture_fmt_after) << c.what;
    EXPECT_EQ(host.open_streams(), 0u) << c.what;
  }
}

// Failing to read the id and the description costs the recorded id and the logged name, and the
// stream opens all the same.
TEST(CaptureStream, UnreadableIdAndDescriptionStillOpen) {
  FakeAudioHost host;
  FakeDeviceSetup setup = device("Mic");
  setup.id_error = "no id";
  setup.description_error = "no description";
  host.add_device(setup);
  base::CapturedLines lines;
  OpenedRecording opened = open_on(host);
  ASSERT_TRUE(opened.record) << opened.record.error();
  EXPECT_EQ(opened.record->device_id, std::nullopt);
  EXPECT_TRUE(lines.contains("[audio] 使用麦克风: unknown"));
}

TEST(CaptureStream, WarningsOnlyLogWhileALostDeviceRaisesTheMark) {
  FakeAudioHost host;
  FakeDeviceSetup setup = device("Mic", 1, platform::os::SampleFormat::I16);
  setup.warning_after_blocks = 1;
  setup.lost_after_blocks = 3;
  setup.stream_error_text = "device unplugged";
  host.add_device(setup);
  base::CapturedLines lines;
  OpenedRecording opened = open_on(host);
  ASSERT_TRUE(opened.record);
  opened.sinks.active->store(true);
  ASSERT_TRUE(opened.record->stream->play());
  // The warning after block 1 and the loss after block 3 can both write this line, so it does not
  // prove the loss; the mark is awaited separately.
  ASSERT_TRUE(wait_until([&] { return lines.contains("[audio] 采集错误(i16): device unplugged"); }));
  ASSERT_TRUE(wait_until([&] { return opened.sinks.capture_lost->raised(); }));
  EXPECT_EQ(opened.sinks.capture_lost->text(), "device unplugged");
  const std::size_t delivered = opened.kept->count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened.kept->count(), delivered) << "no data after the loss";
  EXPECT_EQ(delivered, 3u);
}

TEST(ProbeCallbacks, GateOnTheProbeStopFlagAndDeliverMonoSamples) {
  struct Probe final : ProbeBlockSink {
    std::vector<float> seen;
    void on_probe_block(std::span<const float> samples) noexcept override {
      seen.insert(seen.end(), samples.begin(), samples.end());
    }
  };
  auto probe = std::make_shared<Probe>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The last argument is the most frames handed on in one call. Seven samples on two channels are
  // three frames, so the sink gets two, then one: -1, 0 and 0.99997.
  auto callback = make_probe_data_callback(platform::os::SampleFormat::U16, 2, stop, probe, 2);
  ASSERT_TRUE(callback);
  const std::vector<std::uint16_t> slice = {0, 0, 32768, 32768, 65535, 65535, 7};
  std::get<platform::os::U16DataCallback> (*callback)(slice);
  ASSERT_EQ(probe->seen.size(), 3u);  // handed on in parts of two frames; the odd sample dropped
  EXPECT_NEAR(probe->seen[0], -1.0f, 1e-6);
  EXPECT_NEAR(probe->seen[1], 0.0f, 1e-6);
  stop->store(true);
  std::get<platform::os::U16DataCallback> (*callback)(slice);
  EXPECT_EQ(probe->seen.size(), 3u);
  EXPECT_FALSE(make_probe_data_callback(platform::os::SampleFormat::I32, 1, stop, probe, 2));

  base::CapturedLines lines;
  // The probe's error callback is made from the format alone and is given no mark to raise, so
  // even a lost device ends up as a log line.
  make_probe_error_callback(platform::os::SampleFormat::F32)(platform::os::StreamError{platform::os::StreamErrorKind::DeviceLost, "gone"});
  EXPECT_TRUE(lines.contains("[mic_probe] 采集错误(f32): gone"));
}

}  // namespace
}  // namespace voxella::desktop
