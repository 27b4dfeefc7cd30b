/*
 * Exercises the audio wiring from host choice to application events, using a fake host so no sound
 * hardware is needed. The first tests check which host a switch value yields, then drive the audio
 * services built over a fake host through prewarm, capture, stop and two failing starts. The last
 * two put a recording sink behind the application handle to see which emitted events arrive, in
 * what order, and that accepted ones survive the handle's end. Stream changes happen on other
 * threads, so the tests poll the host's counters with a five second limit before asserting.
 */
#include "app/audio_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/log.h"
#include "framework/test_control.h"
#include "platform/rtaudio/rtaudio_host.h"
#include "platform/sim/fake_audio_host.h"
#include "desktop/audio/audio_capture.h"

namespace voxella::app {
namespace VOXELLA_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(AudioWiring, TheTestControlSwitchSelectsTheFileFedHost) {
  struct Case {
    std::optional<std::string_view> value;
    bool fake;
  };
  // Only the exact text "1" selects the fake host. "true", " 1" with its leading space, the empty
  // string and an unset value all give the real one, so the value is neither trimmed nor read as a
  // boolean.
  const Case cases[] = {{"1", true}, {std::nullopt, false}, {"true", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    auto host = make_audio_host(framework::test_control_value_on(c.value));
    // Both casts are checked, so a null host or some third host type fails the test instead of
    // passing as "not fake".
    const bool is_fake = dynamic_cast<platform::sim::FakeAudioHost*>(host.get()) != nullptr;
    const bool is_rtaudio = dynamic_cast<platform::rtaudio::RtAudioHost*>(host.get()) != nullptr;
    EXPECT_EQ(is_fake, c.fake) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(is_rtaudio, !c.fake) << (c.value ? *c.value : "<unset>");
    if (is_fake) {
      auto device = host->default_input_device();
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->description()->name, kTestMicrophoneName);
    }
  }
}

TEST(AudioWiring, TheRuntimesRearmParksAHotStreamOnTheHost) {
  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  platform::sim::FakeDeviceSetup mic;
  mic.name = "Mic";
  host->add_device(std::move(mic));
  {
    auto services = make_audio_services(host, nullptr);
    // The call returns before the stream is open, hence the polling below.
    services->rearm_mic_prewarm(desktop::kBlockChannelCapacity, std::nullopt);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (host->open_streams() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(host->open_streams(), 1u);
    // A prewarmed stream is open but not playing. Playing starts only with a capture, so the two
    // counters must differ here.
    EXPECT_EQ(host->playing_streams(), 0u);
    EXPECT_EQ(services->start_audio_ducking(), nullptr);  // ducking is not wired here
  }
  // The service's end discards the hot stream.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (host->open_streams() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(host->open_streams(), 0u);
}

TEST(AudioWiring, TheRuntimesCaptureStartAnswersOnItsOneShot) {
  auto host = std::make_shared<platform::sim::FakeAudioHost>();
  platform::sim::FakeDeviceSetup mic;
  mic.name = "Mic";
  // A rate set explicitly, so the check further down shows that the capture reports the device's
  // own rate.
  mic.sample_rate_hz = 44100;
  mic.feed = platform::sim::FakeFeed::tone(440, 0.5);
  host->add_device(std::move(mic));
  auto services = make_audio_services(host, nullptr);
  auto started = services->start_audio_capture(desktop::kBlockChannelCapacity, std::nullopt).recv_blocking();
  // Two layers are checked: the outer result says the one-shot was answered at all, the inner one
  // says whether the capture started.
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->ok()) << started->error();
  runtime::CaptureStarted capture = std::move(**started);
  EXPECT_EQ(capture.sample_rate_hz, 44100u);
  EXPECT_EQ(host->playing_streams(), 1u);
  auto block = capture.block_receiver.recv_blocking();
  ASSERT_TRUE(block.has_value());
  EXPECT_GT(block->size(), 0u);
  // The flag only asks for the stop. The loop below drains blocks until the receiver answers
  // empty, which shows that the sending end has closed the channel.
  capture.stop_flag->store(true);
  while (capture.block_receiver.recv_blocking()) {
  }  // the audio thread ends the channel at the stop
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (host->playing_streams() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(host->playing_streams(), 0u);

  // A host without a microphone: the open's error text is the start result.
  auto empty = make_audio_services(std::make_shared<platform::sim::FakeAudioHost>(), nullptr);
  auto refused = empty->start_audio_capture(desktop::kBlockChannelCapacity, std::nullopt).recv_blocking();
  // A refused start still answers the one-shot; the failure sits in the inner result, so a caller
  // waiting on the receiver is not left hanging.
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), desktop::kNoMicrophoneError);
}

TEST(AudioWiring, TheStandInsCaptureStartFailsWithAText) {
  base::CapturedLines lines;
  auto started = runtime::unavailable_audio()
                     ->start_audio_capture(desktop::kBlockChannelCapacity, std::nullopt)
                     .recv_blocking();
  ASSERT_TRUE(started.ok());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error(), "audio capture is not available");
  // The earlier tests' audio threads may still be writing their last lines.
  std::vector<std::string> runtime_lines;
  // Only lines with the "[runtime]" prefix are compared, because the capture sees what other
  // threads log too.
  for (const auto& l : lines.lines()) {
    if (l.starts_with("[runtime]")) runtime_lines.push_back(l);
  }
  EXPECT_EQ(runtime_lines, std::vector<std::string>{"[runtime] start_audio_capture is not available yet"});
}

// What reached the framework's event sinks.
struct RecordingSink : framework::EventSink {
  // Events can arrive from the relay's thread as well as from the emitting one, so the list is
  // touched only under the mutex.
  void deliver(const framework::EventMessage& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // Returns a copy made under the lock, so a test can walk it while deliveries continue. The
  // recorded events stay in place.
  std::vector<framework::EventMessage> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<framework::EventMessage> events;
};

TEST(AudioWiring, TheApplicationHandleChecksNamesAndRelaysSmallEmitsInOrder) {
  base::CapturedLines lines;
  framework::App app;
  auto sink = std::make_shared<RecordingSink>();
  app.add_event_sink(sink);
  FrameworkAppHandle handle(app);
  auto bad_name = handle.emit("capsule audio level", "0.5");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "invalid event name: capsule audio level");
  EXPECT_FALSE(handle.emit_to("capsule", "", "0.5").ok());

  EXPECT_TRUE(handle.emit("capsule_audio_level", "0.311").ok());
  // A relayed payload that is not JSON is answered at once and dropped with a line.
  EXPECT_TRUE(handle.emit("capsule_audio_level", "not json").ok());
  EXPECT_TRUE(handle.emit_to("capsule", "capsule_audio_level", "0.2").ok());
  // Too large for a relay place: delivered on the caller's thread, or refused there.
  const std::string large = "\"" + std::string(kRelayPayloadMax, 'x') + "\"";
  EXPECT_TRUE(handle.emit("microphone_probe_level", large).ok());
  EXPECT_FALSE(handle.emit("microphone_probe_level", std::string(kRelayPayloadMax + 1, '{')).ok());
  // Relayed events are delivered later than emit returns, so the sink is read only after the
  // flush.
  handle.flush();

  auto events = sink->taken();
  // Five emits were accepted with ok, or refused late: 0.311, 0.2 and the large string arrive,
  // while "not json" is dropped after its ok and the run of braces is refused on the spot.
  ASSERT_EQ(events.size(), 3u);
  std::vector<framework::EventMessage> relayed;
  // The large event takes another path and may land anywhere among the relayed ones, so order is
  // checked on the relayed name alone.
  for (auto& e : events) {
    if (e.name == "capsule_audio_level") relayed.push_back(e);
  }
  ASSERT_EQ(relayed.size(), 2u);  // in the order they were emitted
  EXPECT_EQ(base::json::write(relayed[0].payload), "0.311");
  EXPECT_FALSE(relayed[0].target.has_value());
  EXPECT_EQ(relayed[1].target, std::optional<std::string>("capsule"));
  EXPECT_EQ(base::json::write(relayed[1].payload), "0.2");
  EXPECT_TRUE(lines.contains_fragment("[app] event capsule_audio_level not delivered: "));
}

TEST(AudioWiring, TheApplicationHandleDeliversWhatIsQueuedBeforeItEnds) {
  framework::App app;
  auto sink = std::make_shared<RecordingSink>();
  app.add_event_sink(sink);
  std::size_t accepted = 0;
  {
    // The inner scope ends the handle before the app and the sink, which its last deliveries still
    // need.
    FrameworkAppHandle handle(app);
    for (int i = 0; i < 500; ++i) accepted += handle.emit("capsule_audio_level", "0.5").ok() ? 1 : 0;
  }
  // Emits may be refused while the relay is full, so fewer than 500 can be accepted, but at least
  // as many as there are slots. Each accepted one must then reach the sink, and no refused one
  // may.
  EXPECT_GE(accepted, kRelaySlots);
  EXPECT_EQ(sink->taken().size(), accepted);
}

}  // namespace
}  // namespace voxella::app
