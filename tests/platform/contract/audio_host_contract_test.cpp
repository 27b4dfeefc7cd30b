// The audio host port's contract, written once and run on every implementation: the fake host,
// RtAudio on a private PulseAudio server, and WASAPI under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio_host_env.h"
#include "platform/platform_test_support.h"

namespace voxella::platform::testing {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

// An upper bound, not a fixed wait: five blocks of 10 ms need about 50 ms once the stream runs,
// and the rest allows for a slow start.
constexpr std::chrono::milliseconds kDeliveryTimeout = 5s;
// Long enough for about 15 blocks at 100 per second, so a stream that wrongly delivers would be
// noticed.
constexpr auto kQuietWait = 150ms;
constexpr std::size_t kBlocksWanted = 5;
constexpr std::uint32_t kBlocksPerSecond = 100;

// What the data callback saw, written on the host's stream thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  float peak = 0;

  template <class T>
  void add(std::span<const T> samples) {
    std::lock_guard lock(mutex);
    sizes.push_back(samples.size());
    for (T s : samples) {
      // Brings every format to the range -1 to 1 around silence. For U16 silence is 32768, not 0:
      // 32768 / 32768 - 1 = 0, while a sample of 0 becomes -1 and counts as a peak of 1.
      float value = 0;
      if constexpr (std::is_same_v<T, float>) value = s;
      if constexpr (std::is_same_v<T, std::int16_t>) value = static_cast<float>(s) / 32768.0f;
      if constexpr (std::is_same_v<T, std::uint16_t>) value = static_cast<float>(s) / 32768.0f - 1.0f;
      peak = std::max(peak, std::fabs(value));
    }
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
};

// The alternative chosen must match the format the stream is opened with. Each callback keeps a
// reference to seen, so seen has to outlive the stream. Formats other than I16 and U16 get the
// float callback.
os::DataCallback callback_for(os::SampleFormat format, Seen& seen) {
  switch (format) {
    case os::SampleFormat::I16:
      return os::I16DataCallback{[&seen](std::span<const std::int16_t> s) { seen.add(s); }};
    case os::SampleFormat::U16:
      return os::U16DataCallback{[&seen](std::span<const std::uint16_t> s) { seen.add(s); }};
    default:
      return os::F32DataCallback{[&seen](std::span<const float> s) { seen.add(s); }};
  }
}

bool wait_for_calls(Seen& seen, std::size_t calls) {
  return wait_until([&] { return seen.calls() >= calls; }, kDeliveryTimeout);
}

class AudioHostContract : public ::testing::TestWithParam<AudioHostEnvFactory> {
 protected:
  void SetUp() override {
    env_ = GetParam().make();
    if (const std::string why = env_->unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Moves the match out of the list, so the caller owns it after the other devices are destroyed.
  // Null means that the listing failed or no id was equal.
  std::unique_ptr<os::AudioDevice> device_with_id(const std::string& id) {
    auto devices = env_->host().input_devices();
    if (!devices) return nullptr;
    for (auto& device : *devices) {
      auto found = device->id();
      if (found && *found == id) return std::move(device);
    }
    return nullptr;
  }

  struct Capture {
    os::InputConfig config;
    std::unique_ptr<os::InputStream> stream;
  };
  // Opens the device with its own default configuration but does not start it; the caller calls
  // play(). On failure the test is marked failed and stream stays null, which callers must check.
  Capture build(os::AudioDevice& device, Seen& seen) {
    Capture capture;
    auto config = device.default_input_config();
    EXPECT_TRUE(config) << (config ? "" : config.error());
    if (!config) return capture;
    capture.config = *config;
    auto stream = device.build_input_stream(os::StreamRequest{config->channels, config->sample_rate_hz, std::nullopt},
                                            callback_for(config->format, seen), [](const os::StreamError&) {});
    EXPECT_TRUE(stream) << (stream ? "" : stream.error());
    if (stream) capture.stream = std::move(*stream);
    return capture;
  }

  // The largest sample of a few blocks of the device `id`; NaN when it could not capture.
  float peak_of(const std::string& id) {
    auto device = device_with_id(id);
    EXPECT_NE(device, nullptr) << id;
    // EXPECT lets the function go on, and ASSERT cannot be used where a value is returned, so null
    // is handled by hand.
    if (!device) return std::nanf("");
    Seen seen;
    Capture capture = build(*device, seen);
    // NaN fails both the "greater than 0" and the "equal to 0" comparison, so a failed capture
    // cannot pass as signal or as silence.
    if (!capture.stream || !capture.stream->play() || !wait_for_calls(seen, kBlocksWanted)) return std::nanf("");
    // Destroying the stream ends the callbacks, which is why peak can be read without the lock.
    capture.stream.reset();
    return seen.peak;
  }

  std::unique_ptr<AudioHostEnv> env_;
};

TEST_P(AudioHostContract, ListsTheDefaultDeviceUnderIdsThatParseBack) {
  auto fallback = env_->host().default_input_device();
  ASSERT_NE(fallback, nullptr);
  auto default_id = fallback->id();
  ASSERT_TRUE(default_id);
  auto devices = env_->host().input_devices();
  ASSERT_TRUE(devices) << devices.error();
  // The default device comes from a separate call, so it is matched with the list by id, not by
  // object.
  bool listed = false;
  for (auto& device : *devices) {
    auto id = device->id();
    ASSERT_TRUE(id);
    auto parsed = env_->host().parse_device_id(*id);
    ASSERT_TRUE(parsed) << *id;
    EXPECT_EQ(*parsed, *id);
    auto description = device->description();
    ASSERT_TRUE(description);
    EXPECT_FALSE(description->name.empty());
    // A device's name is not one of this host's ids: only the id form parses.
    EXPECT_FALSE(env_->host().parse_device_id(description->name)) << description->name;
    listed = listed || *id == *default_id;
  }
  EXPECT_TRUE(listed) << *default_id;
  EXPECT_FALSE(env_->host().parse_device_id(""));
}

TEST_P(AudioHostContract, DefaultConfigurationIsOneTheProgramCaptures) {
  auto device = env_->host().default_input_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_GE(config->channels, 1);
  EXPECT_GT(config->sample_rate_hz, 0u);
  const auto format = config->format;
  EXPECT_TRUE(format == os::SampleFormat::F32 || format == os::SampleFormat::I16 || format == os::SampleFormat::U16)
      << os::sample_format_name(format);
}

TEST_P(AudioHostContract, StreamDeliversTenMillisecondBlocksOnlyWhilePlayingAndReleasesTheDevice) {
  auto device = env_->host().default_input_device();
  ASSERT_NE(device, nullptr);
  // Declared before the capture so that it is destroyed after it, even when an assertion leaves
  // the test early.
  Seen seen;
  Capture capture = build(*device, seen);
  ASSERT_NE(capture.stream, nullptr);

  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(seen.calls(), 0u) << "a built stream delivers nothing before play";

  ASSERT_TRUE(capture.stream->play());
  ASSERT_TRUE(wait_for_calls(seen, kBlocksWanted));
  // An environment that cannot count streams gives nullopt, and the check is left out.
  if (auto open = env_->open_capture_streams()) {
    EXPECT_EQ(*open, 1u);
  }
  {
    // The stream is still playing and may append to sizes, so the loop needs the lock.
    std::lock_guard lock(seen.mutex);
    // Samples per block over all channels: 48000 Hz stereo gives 48000 / 100 * 2 = 960, and 44100
    // Hz mono gives 441.
    const std::size_t block = capture.config.sample_rate_hz / kBlocksPerSecond * capture.config.channels;
    for (std::size_t size : seen.sizes) EXPECT_EQ(size, block);
  }

  capture.stream.reset();
  // Read after the reset, since blocks may still arrive until the stream is gone.
  const std::size_t after_drop = seen.calls();
  std::this_thread::sleep_for(kQuietWait);
  EXPECT_EQ(seen.calls(), after_drop) << "no callback after the stream is destroyed";
  if (auto open = env_->open_capture_streams()) {
    EXPECT_EQ(*open, 0u);
  }
}

TEST_P(AudioHostContract, SignalAndSilentDevicesDeliverWhatTheyHear) {
  const auto signal_id = env_->signal_device_id();
  const auto silent_id = env_->silent_device_id();
  // One known device is enough to run; the test is skipped only when both are absent.
  if (!signal_id && !silent_id) GTEST_SKIP() << "this environment has no device with known content";
  if (signal_id) {
    EXPECT_GT(peak_of(*signal_id), 0.0f);
  }
  if (silent_id) {
    EXPECT_EQ(peak_of(*silent_id), 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, AudioHostContract, ::testing::ValuesIn(audio_host_envs()), audio_env_name);

}  // namespace
}  // namespace voxella::platform::testing
