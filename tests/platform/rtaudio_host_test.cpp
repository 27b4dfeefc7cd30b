// RtAudio beyond the port's contract: its own id texts and default configuration on a private
// PulseAudio server, and a recording stream opened on it end to end.
#include "platform/rtaudio/rtaudio_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/platform_test_support.h"
#include "platform/pulse_server.h"
#include "desktop/audio/capture_stream.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

// At 480 samples a block, five are about 50 ms of sound, enough to check the size of more than the
// first block.
constexpr std::size_t kBlocksWanted = 5;

// Collects what a stream delivers while the test thread polls it. The mutex guards the count, the
// sizes and the peak alike, since blocks may arrive during a read.
class Blocks final : public desktop::CaptureBlockSink {
 public:
  void on_capture_block(desktop::MonoBlock block) noexcept override {
    std::lock_guard lock(mutex_);
    ++count_;
    sizes_.push_back(block.size());
    // The peak runs over all blocks so far, so a single non-zero sample anywhere lifts it above 0
    // for good.
    for (float s : block.samples()) peak_ = std::max(peak_, std::abs(s));
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  float peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  // Returns a copy made under the lock, so the caller can loop over it without holding up
  // delivery.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<std::size_t> sizes_;
  float peak_ = 0;
};

// The short listing has one line for each source output, so its newlines are the count. When pactl
// fails the result is SIZE_MAX, which equals neither 1 nor 0, so a failed query cannot pass for a
// released source.
std::size_t source_outputs(const PulseServer& server) {
  const auto listing = server.pactl("list short source-outputs");
  if (!listing) return SIZE_MAX;
  return static_cast<std::size_t>(std::count(listing->begin(), listing->end(), '\n'));
}

TEST(RtAudioHost, TheSineSourceIsTheDefaultAtFortyEightKilohertzF32) {
  PulseServer server;
  if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  rtaudio::RtAudioHost host(rtaudio::RtAudioBackend::Pulse);
  EXPECT_EQ(host.api_name(), "pulse");
  auto device = host.default_input_device();
  ASSERT_NE(device, nullptr);
  auto description = device->description();
  ASSERT_TRUE(description);
  EXPECT_NE(description->name.find("Sine"), std::string::npos) << description->name;
  EXPECT_EQ(description->manufacturer, std::nullopt);
  EXPECT_EQ(description->connection, std::nullopt);
  EXPECT_EQ(*device->id(), "pulse:" + description->name);
  auto config = device->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate_hz, kPulseRateHz);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->format, os::SampleFormat::F32);

  // Parsing refuses another backend's prefix and an empty name, but accepts the name of a device
  // that is not there: it judges the form of the id and does not look the device up.
  EXPECT_FALSE(host.parse_device_id("alsa:" + description->name));
  EXPECT_FALSE(host.parse_device_id("pulse:"));
  EXPECT_TRUE(host.parse_device_id("pulse:Unplugged Headset"));
}

TEST(RtAudioHost, ARecordingStreamOnTheServerDeliversAndReleasesItsSource) {
  PulseServer server;
  if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  rtaudio::RtAudioHost host(rtaudio::RtAudioBackend::Pulse);
  struct Case {
    std::optional<std::string> selection;
    bool expect_signal;
  };
  // No selection takes the default source, the sine, so a peak above 0 is expected; the null input
  // must stay at exactly 0.
  const Case cases[] = {{std::nullopt, true}, {"pulse:Null Input", false}};
  for (const Case& c : cases) {
    auto blocks = std::make_shared<Blocks>();
    desktop::CaptureSinks sinks = desktop::make_capture_sinks(blocks);
    auto record = desktop::open_capture_stream(host, c.selection, sinks);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->sample_rate_hz, kPulseRateHz);
    EXPECT_EQ(sinks.metrics->capture_fmt.load(), core::kCaptureFmtF32);
    sinks.active->store(true);
    ASSERT_TRUE(record->stream->play());
    ASSERT_TRUE(wait_until([&] { return blocks->count() >= kBlocksWanted; }));
    EXPECT_EQ(source_outputs(server), 1u);
    // The server is asked right after the reset, with no waiting, so destroying the stream must
    // have released the source by the time it returns.
    record->stream.reset();
    EXPECT_EQ(source_outputs(server), 0u);
    for (std::size_t size : blocks->sizes()) EXPECT_EQ(size, kPulseRateHz / 100);
    if (c.expect_signal) {
      EXPECT_GT(blocks->peak(), 0.0f);
    } else {
      EXPECT_EQ(blocks->peak(), 0.0f);
    }
  }
}

}  // namespace
}  // namespace voxella::platform::testing
