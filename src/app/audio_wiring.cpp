/*
 * Connects audio capture to the framework: picks the real or the file-fed host, builds the capture
 * service on it and carries events from lower layers to the application. A small emit is copied
 * into a fixed queue and a relay thread parses and delivers it; a larger one goes through the same
 * delivery function on the caller's thread. The counter of posts wakes the relay, while the
 * accepted and delivered counts let a flush wait. The framework application must outlive the
 * handle, because the relay thread uses it until the destructor has joined.
 */
#include "app/audio_wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/json/value.h"
#include "base/log.h"
#include "base/runtime/address_wait.h"
#include "base/runtime/bounded_queue.h"
#include "desktop/audio/audio_capture.h"
#include "platform/sim/fake_audio_host.h"
#ifdef _WIN32
#include "platform/win32/win32_audio_host.h"
#else
#include "platform/rtaudio/rtaudio_host.h"
#endif

namespace voxella::app {
namespace {

constexpr std::string_view kInvalidEventNameText = "invalid event name: {}";
// Short enough to be kept without allocating: the refusal comes on the caller's thread.
constexpr std::string_view kRelayFullText = "emit relay full";
constexpr std::string_view kNoTestMicrophoneText = "no test microphone";
constexpr std::string_view kRelayDroppedLine = "[app] event {} not delivered: {}";

base::Result<void> check_event_name(std::string_view event) {
  if (!platform::os::is_valid_event_name(event)) return base::Errf(kInvalidEventNameText, event);
  return base::Ok();
}

// Joins two sources behind one interface: prewarm and capture go to the shared capture service,
// ducking to whatever services object was passed in, so either can be replaced alone.
class CaptureAudioServices final : public runtime::AudioServices {
 public:
  CaptureAudioServices(std::shared_ptr<desktop::AudioCapture> capture, std::shared_ptr<runtime::AudioServices> ducking)
      : capture_(std::move(capture)), ducking_(std::move(ducking)) {}

  void rearm_mic_prewarm(std::size_t block_capacity, std::optional<std::string> mic_device_id) override {
    capture_->rearm_mic_prewarm(block_capacity, std::move(mic_device_id));
  }
  runtime::CaptureStartReceiver start_audio_capture(std::uint64_t block_capacity,
                                                    std::optional<std::string> mic_device_id) override {
    return capture_->start_audio_capture(block_capacity, std::move(mic_device_id));
  }
  std::unique_ptr<runtime::AudioDuckingHandle> start_audio_ducking() override {
    return ducking_->start_audio_ducking();
  }

 private:
  std::shared_ptr<desktop::AudioCapture> capture_;
  std::shared_ptr<runtime::AudioServices> ducking_;
};

// An unset variable gives nullopt and one set to empty text gives an empty string, so the reader
// can tell them apart. getenv needs a terminated C string, so the name constant must stay a view
// of a whole literal.
std::optional<std::string> read_prewarm_env() {
  const char* value = std::getenv(desktop::kMicPrewarmEnv.data());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

struct FrameworkAppHandle::Relay {
  // Plain arrays keep the copy free of allocation; only the first event_size, label_size and
  // payload_size bytes are meaningful, as the arrays are not cleared. The 64-byte limits fit an
  // 8-bit size, the 448-byte payload needs 16 bits; raising a limit past its size type would cut
  // lengths short.
  struct Place {
    std::array<char, kRelayEventMax> event;
    std::array<char, kRelayLabelMax> label;
    std::array<char, kRelayPayloadMax> payload;
    std::uint8_t event_size = 0;
    std::uint8_t label_size = 0;
    bool to_label = false;
    std::uint16_t payload_size = 0;
  };

  base::BoundedQueue<Place> queue{kRelaySlots};
  // Only compared for change, so wrapping round does no harm. The two counts below are compared by
  // order and are therefore 64 bits wide.
  std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {

// Parsing happens here, so the relay path pays for it on the relay thread and bad JSON comes back
// as an error before the application is called.
base::Result<void> deliver(framework::App& app, std::optional<std::string_view> label, std::string_view event,
                           std::string_view payload_json) {
  auto payload = base::json::parse(payload_json);
  if (!payload) return base::Err(payload.error());
  return label ? app.emit_to(*label, event, std::move(*payload)) : app.emit(event, std::move(*payload));
}

void run_relay(framework::App& app, FrameworkAppHandle::Relay& relay) {
  for (;;) {
    // Read before the queue is drained: a post that arrives after the last pop has changed the
    // counter by the time of the wait, which then returns at once instead of sleeping over a
    // queued place.
    const std::uint32_t seen = relay.posted.load();
    while (auto place = relay.queue.pop()) {
      const std::string_view event(place->event.data(), place->event_size);
      // The flag, not the size, decides whether there is a label, so an emit to an empty label
      // does not turn into an emit without one.
      const std::optional<std::string_view> label =
          place->to_label ? std::optional<std::string_view>(std::string_view(place->label.data(), place->label_size))
                          : std::nullopt;
      auto delivered = deliver(app, label, event, std::string_view(place->payload.data(), place->payload_size));
      if (!delivered) base::log_linef(fmt::runtime(kRelayDroppedLine), event, delivered.error());
      // Failed deliveries count too; otherwise one bad payload would leave flush() waiting
      // forever.
      relay.delivered.fetch_add(1);
      base::wake_all_waiters(relay.delivered);
    }
    if (relay.stop.load()) return;
    base::wait_for_change(relay.posted, seen);
  }
}

}  // namespace

FrameworkAppHandle::FrameworkAppHandle(framework::App& app) : app_(app), relay_(std::make_unique<Relay>()) {
  // Started in the body, after the initialiser list has set both members the thread uses.
  relay_->thread = std::thread([this] { run_relay(app_, *relay_); });
}

FrameworkAppHandle::~FrameworkAppHandle() {
  relay_->stop.store(true);
  // Changing the counter after setting stop ends a wait that began with the old value; setting
  // stop alone would leave the thread asleep and the join below stuck.
  relay_->posted.fetch_add(1);
  base::wake_all_waiters(relay_->posted);
  relay_->thread.join();
}

base::Result<void> FrameworkAppHandle::emit(std::string_view event, std::string_view payload_json) {
  return post(std::nullopt, event, payload_json);
}

base::Result<void> FrameworkAppHandle::emit_to(std::string_view label, std::string_view event,
                                               std::string_view payload_json) {
  return post(label, event, payload_json);
}

base::Result<void> FrameworkAppHandle::post(std::optional<std::string_view> label, std::string_view event,
                                            std::string_view payload) {
  if (auto checked = check_event_name(event); !checked) return checked;
  // The limits are inclusive: a payload of 448 bytes is queued, one of 449 is delivered here and
  // may overtake emits still in the queue.
  if (event.size() > kRelayEventMax || payload.size() > kRelayPayloadMax || (label && label->size() > kRelayLabelMax))
    return deliver(app_, label, event, payload);
  Relay::Place place;
  std::copy(event.begin(), event.end(), place.event.begin());
  place.event_size = static_cast<std::uint8_t>(event.size());
  if (label) {
    std::copy(label->begin(), label->end(), place.label.begin());
    place.label_size = static_cast<std::uint8_t>(label->size());
    place.to_label = true;
  }
  std::copy(payload.begin(), payload.end(), place.payload.begin());
  place.payload_size = static_cast<std::uint16_t>(payload.size());
  // A refused emit is not counted as accepted, so flush() does not wait for it.
  if (!relay_->queue.push(place)) return base::Err(std::string(kRelayFullText));
  relay_->accepted.fetch_add(1);
  // Bumped only after the push, so a relay woken by this change finds the place in the queue.
  relay_->posted.fetch_add(1);
  base::wake_all_waiters(relay_->posted);
  return base::Ok();
}

// The target is taken once, so emits accepted later do not prolong the wait. Calling this from
// within a delivery would block for good, since that delivery is counted only after it returns.
void FrameworkAppHandle::flush() {
  const std::uint64_t target = relay_->accepted.load();
  for (std::uint64_t done = relay_->delivered.load(); done < target; done = relay_->delivered.load())
    base::wait_for_change(relay_->delivered, done);
}

std::shared_ptr<platform::os::AudioHostPort> make_audio_host(bool test_control) {
  if (test_control) {
    auto host = std::make_shared<platform::sim::FakeAudioHost>();
    platform::sim::FakeDeviceSetup microphone;
    microphone.name = std::string(kTestMicrophoneName);
    host->add_device(std::move(microphone));
    return host;
  }
#ifdef _WIN32
  return std::make_shared<platform::win32::Win32AudioHost>();
#else
  return std::make_shared<platform::rtaudio::RtAudioHost>();
#endif
}

framework::WavLoader test_microphone_loader(std::shared_ptr<platform::os::AudioHostPort> host) {
  // The cast gives null for any host but the simulated one, and each call then reports an error.
  // The loader shares ownership, so the host lives as long as the loader does.
  return [host = std::dynamic_pointer_cast<platform::sim::FakeAudioHost>(std::move(host))](
             const std::string& path) -> base::Result<void> {
    if (!host) return base::Err(std::string(kNoTestMicrophoneText));
    // The file is read before the host is touched, so an unreadable file leaves the microphone's
    // feed as it was.
    auto feed = platform::sim::FakeFeed::wav_file(path);
    if (!feed) return base::Err(feed.error());
    // The device id is the prefix followed by the name given in make_audio_host; both places must
    // use the same constant or the device is not found.
    if (!host->play_next(fmt::format("{}{}", platform::sim::kFakeIdPrefix, kTestMicrophoneName), std::move(*feed)))
      return base::Err(std::string(kNoTestMicrophoneText));
    return base::Ok();
  };
}

std::shared_ptr<runtime::AudioServices> make_audio_services(std::shared_ptr<platform::os::AudioHostPort> host,
                                                            std::shared_ptr<platform::os::ApplicationHandle> app) {
  desktop::AudioCaptureOptions options;
  // Passed as a function, not as a value read here, so the capture service decides when the
  // environment is looked at.
  options.read_prewarm_switch = read_prewarm_env;
  auto capture = std::make_shared<desktop::AudioCapture>(std::move(host), std::move(app), std::move(options));
  return std::make_shared<CaptureAudioServices>(std::move(capture), runtime::unavailable_audio());
}

}  // namespace voxella::app
