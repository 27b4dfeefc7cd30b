#include "desktop/audio/audio_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "core/audio/audio_env.h"
#include "core/audio/process_instants.h"
#include "desktop/audio/audio_threads.h"

namespace voxella::desktop {
namespace {

using base::Clock;
using StartSender = base::OneShotSender<CaptureStartResult>;
using Selection = std::optional<std::string>;

// A hand-over (with the recording's start-result sender) or, without one, a discard.
struct PrewarmMessage {
  std::optional<StartSender> start;
};
using ControlSender = base::Sender<PrewarmMessage>;
// Only one message is ever sent to a parked thread; room for two keeps a late discard harmless.
constexpr std::size_t kControlCapacity = 2;
constexpr std::string_view kThreadFailedLine = "[audio] audio thread failed: {}";

struct ParkedStream {
  ControlSender control;
  Selection selection;
  std::uint64_t block_capacity = 0;
};

struct PrewarmSlot {
  std::optional<ParkedStream> parked;
  std::uint64_t block_capacity = kBlockChannelCapacity;
  std::optional<Selection> wanted_device;  // outer none: never set, so no prewarm can start
  std::uint64_t generation = 0;
  bool prewarm_pending = false;
  // A re-arm came while a prewarm was pending; that prewarm may be stale, so its end re-arms.
  bool rearm_after_pending = false;
  bool closed = false;             // the service is gone: arm nothing more
  std::optional<bool> prewarm_on;  // the switch, read when the first prewarm is considered
};

bool parked_matches(const ParkedStream& parked, const Selection& selection, std::uint64_t capacity) {
  return parked.selection == selection && parked.block_capacity == capacity;
}

// Discards a parked stream: its thread releases the device and ends.
void discard(std::optional<ParkedStream>& parked) {
  if (!parked) return;
  static_cast<void>(parked->control.try_send(PrewarmMessage{}));
  parked.reset();
}

std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// One opened stream with its sinks and the receiving end of its block channel.
struct CaptureStream {
  std::unique_ptr<platform::os::InputStream> stream;
  std::optional<std::string> device_id;
  std::uint32_t sample_rate_hz = 0;
  CaptureSinks sinks;
  std::shared_ptr<BlockQueueSink> sink;
  std::optional<BlockReceiver> receiver;
};

}  // namespace

struct AudioCapture::Core {
  std::shared_ptr<platform::os::AudioHostPort> host;
  std::shared_ptr<platform::os::ApplicationHandle> app;
  AudioCaptureOptions options;
  base::Mutex<PrewarmSlot> slot;
  std::atomic<std::size_t> live_threads{0};
  // A stream's block pool and channel come back here when the last recording that held them is
  // done, so the prewarm after each recording does not allocate them again.
  base::Recycler<MonoBlockPool> pools;
  base::ChannelPlaces<MonoBlock> channels;
};

namespace {

using Core = AudioCapture::Core;

base::Result<CaptureStream> build_capture_stream(Core& core, std::uint64_t capacity, const Selection& selection) {
  auto [sender, receiver] = base::make_channel<MonoBlock>(
      block_channel_capacity(capacity, std::chrono::microseconds(kHostBlockPeriod)), core.channels);
  CaptureStream out;
  out.sinks = make_capture_sinks(nullptr);
  out.sink = std::make_shared<BlockQueueSink>(std::move(sender), out.sinks, core.app);
  out.sinks.block_sink = out.sink;
  auto opened = open_capture_stream(*core.host, selection, out.sinks, &core.pools);
  if (!opened) return std::move(opened).take_error();
  out.stream = std::move(opened->stream);
  out.device_id = std::move(opened->device_id);
  out.sample_rate_hz = opened->sample_rate_hz;
  out.receiver.emplace(std::move(receiver));
  return out;
}

// Runs `body` (which holds the core) on a new thread counted in live_threads.
base::Result<void> spawn_counted(const std::shared_ptr<Core>& core, std::function<void()> body) {
  return spawn_counted_thread(core->options.spawn_thread, core->live_threads, kThreadFailedLine, std::move(body));
}

void run_prewarm_thread(std::shared_ptr<Core> core, Selection selection, std::uint64_t capacity,
                        std::uint64_t generation);

// Called with the slot locked.
void spawn_prewarm_thread(const std::shared_ptr<Core>& core, PrewarmSlot& slot) {
  if (!slot.prewarm_on) {
    auto raw = core->options.read_prewarm_switch ? core->options.read_prewarm_switch() : std::nullopt;
    slot.prewarm_on = mic_prewarm_enabled(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }
  if (slot.closed || !*slot.prewarm_on || !slot.wanted_device) return;
  if (slot.prewarm_pending) {
    slot.rearm_after_pending = true;
    return;
  }
  if (slot.parked && parked_matches(*slot.parked, *slot.wanted_device, slot.block_capacity)) return;
  if (slot.parked) {
    discard(slot.parked);
    ++slot.generation;
  }
  slot.prewarm_pending = true;
  auto spawned = spawn_counted(
      core, [core, selection = *slot.wanted_device, capacity = slot.block_capacity, generation = slot.generation] {
        run_prewarm_thread(core, selection, capacity, generation);
      });
  if (!spawned) slot.prewarm_pending = false;
}

// Called with the slot locked by the prewarm thread when it is done building (or failed to).
void end_pending_prewarm(const std::shared_ptr<Core>& core, PrewarmSlot& slot) {
  slot.prewarm_pending = false;
  if (std::exchange(slot.rearm_after_pending, false)) spawn_prewarm_thread(core, slot);
}

void respawn_prewarm(const std::shared_ptr<Core>& core) {
  auto locked = core->slot.lock();
  if (!locked) return;
  spawn_prewarm_thread(core, **locked);
}

// The device a selection means now has another id than the parked stream's device.
bool device_changed(platform::os::AudioHostPort& host, const Selection& selection, const std::optional<std::string>& parked_id) {
  std::unique_ptr<platform::os::AudioDevice> device;
  if (selection) device = resolve_input_device(host, *selection);
  if (!device) device = host.default_input_device();
  if (!device || !parked_id) return true;
  auto id = device->id();
  return !id || *id != *parked_id;
}

// Ends the recording's side of the capture: the consumer learns the end before the stream is
// dropped, since a host's teardown may block.
void end_capture(CaptureStream& cs) {
  cs.sinks.active->store(false, std::memory_order_release);
  cs.sink->close_channel();
  cs.stream.reset();
}

// Replaces a hot stream silent for the heal window since `started_at` by a freshly opened one on
// the same sinks and channel.
void self_heal(Core& core, CaptureStream& cs, const Selection& selection, Clock::time_point started_at) {
  const auto deadline = started_at + kSelfHealWindow;
  while (Clock::now() < deadline) {
    if (cs.sinks.saw_nonzero->load() || cs.sinks.stop_flag->load() || cs.sink->consumer_gone()) return;
    base::block_for(std::min<Clock::duration>(kSelfHealPoll, deadline - Clock::now()));
  }
  if (cs.sinks.saw_nonzero->load()) return;
  base::log_linef(fmt::runtime(kHealSilentLine), kSelfHealWindow.count());
  cs.stream.reset();
  cs.sinks.active->store(false, std::memory_order_release);

  auto lose = [&](std::string line) {
    base::log_line(line);
    cs.sinks.capture_lost->raise(line);
  };
  auto reopened = open_capture_stream(*core.host, selection, cs.sinks, &core.pools);
  if (!reopened) return lose(fmt::format(fmt::runtime(kHealOpenFailedLine), reopened.error()));
  if (reopened->sample_rate_hz != cs.sample_rate_hz) {
    return lose(fmt::format(fmt::runtime(kHealRateChangedLine), reopened->sample_rate_hz, cs.sample_rate_hz));
  }
  cs.sink->reset_level_meter();
  cs.sinks.active->store(true, std::memory_order_release);
  if (auto played = reopened->stream->play(); !played) {
    cs.sinks.active->store(false, std::memory_order_release);
    return lose(fmt::format(fmt::runtime(kHealStartFailedLine), played.error()));
  }
  cs.sinks.metrics->stream_rebuilt.store(true);
  base::log_line(kHealStartedLine);
  cs.stream = std::move(reopened->stream);
}

enum class HotStream { No, Yes };

// The common record steps: start, report, optional self-heal, wait for the stop, release.
void run_recording(const std::shared_ptr<Core>& core, CaptureStream cs, StartSender start, const Selection& selection,
                   HotStream hot, std::uint64_t parked_ms) {
  core::AudioPipelineMetrics& metrics = *cs.sinks.metrics;
  const auto now = Clock::now();
  metrics.keydown_to_play_ms.store(core::key_down_to_now_ms(now));
  metrics.prewarm.store(hot == HotStream::Yes);
  if (hot == HotStream::Yes) metrics.capture_start_offset_ms.store(whole_ms(now - metrics.created_at));
  metrics.parked_ms.store(parked_ms);
  cs.sink->reset_level_meter();

  cs.sinks.active->store(true, std::memory_order_release);
  if (auto played = cs.stream->play(); !played) {
    end_capture(cs);
    static_cast<void>(std::move(start).send(base::Errf(kStreamStartRefusedError, played.error())));
    respawn_prewarm(core);
    return;
  }
  const auto started_at = Clock::now();
  base::log_linef(fmt::runtime(kRecordingStartedLine), cs.sample_rate_hz, hot == HotStream::Yes ? "true" : "false",
                  parked_ms);
  CaptureStarted started{cs.sinks.stop_flag, std::move(*cs.receiver), cs.sinks.dropped_blocks,
                         cs.sinks.metrics,   cs.sample_rate_hz,       cs.sinks.capture_lost};
  cs.receiver.reset();
  // A start result that cannot be delivered, or is delivered and then dropped untaken, takes the
  // blocks' receiver with it; nobody is left to set the stop flag, so that ends the recording.
  static_cast<void>(std::move(start).send(std::move(started)));

  if (hot == HotStream::Yes) self_heal(*core, cs, selection, started_at);
  while (!cs.sinks.stop_flag->load(std::memory_order_acquire) && !cs.sink->consumer_gone()) {
    base::block_for(kStopPoll);
  }

  end_capture(cs);
  base::log_line(kAudioThreadExitLine);
  respawn_prewarm(core);
}

void run_record_thread(const std::shared_ptr<Core>& core, StartSender start, Selection selection,
                       std::uint64_t capacity) {
  auto built = build_capture_stream(*core, capacity, selection);
  if (!built) {
    static_cast<void>(std::move(start).send(std::move(built).take_error()));
    return;
  }
  run_recording(core, std::move(*built), std::move(start), selection, HotStream::No, 0);
}

void run_prewarm_thread(std::shared_ptr<Core> core, Selection selection, std::uint64_t capacity,
                        std::uint64_t generation) {
  auto built = build_capture_stream(*core, capacity, selection);
  if (!built) {
    base::log_linef(fmt::runtime(kPrewarmBuildFailedLine), built.error());
    if (auto locked = core->slot.lock()) end_pending_prewarm(core, **locked);
    return;
  }
  auto [control, control_rx] = base::make_channel<PrewarmMessage>(kControlCapacity);
  Clock::time_point parked_at;
  {
    auto locked = core->slot.lock();
    if (!locked) return;
    PrewarmSlot& slot = **locked;
    // A recording started meanwhile opened its own stream; this one is not wanted.
    if (slot.generation != generation || slot.closed) {
      end_pending_prewarm(core, slot);
      return;
    }
    slot.parked = ParkedStream{std::move(control), selection, capacity};
    // Noted before anyone can see the stream parked, so a hand-over never predates it.
    parked_at = Clock::now();
    end_pending_prewarm(core, slot);
  }
  base::log_line(kPrewarmParkedLine);

  std::optional<PrewarmMessage> message = control_rx.recv_blocking();
  if (!message || !message->start) {
    base::log_line(kPrewarmDiscardedLine);
    return;
  }
  StartSender start = std::move(*message->start);
  const std::uint64_t parked_ms = whole_ms(Clock::now() - parked_at);
  if (!device_changed(*core->host, selection, built->device_id)) {
    run_recording(core, std::move(*built), std::move(start), selection, HotStream::Yes, parked_ms);
    return;
  }
  base::log_line(kPrewarmDeviceChangedLine);
  built->stream.reset();
  auto fresh = build_capture_stream(*core, capacity, selection);
  if (!fresh) {
    static_cast<void>(std::move(start).send(std::move(fresh).take_error()));
    respawn_prewarm(core);
    return;
  }
  fresh->sinks.metrics->parked_ms.store(parked_ms);
  run_recording(core, std::move(*fresh), std::move(start), selection, HotStream::No, parked_ms);
}

}  // namespace

bool mic_prewarm_enabled(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string word = core::normalized_switch_word(*value);
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

std::uint64_t block_channel_capacity(std::uint64_t asked, std::chrono::microseconds block_period) {
  if (block_period.count() <= 0) return asked;
  const auto coverage = std::chrono::duration_cast<std::chrono::microseconds>(kBlockChannelCoverage).count();
  const auto needed = static_cast<std::uint64_t>((coverage + block_period.count() - 1) / block_period.count());
  return std::max(asked, needed);
}

ThreadSpawner detached_thread_spawner() {
  return [](std::function<void()> body) -> base::Result<void> {
    try {
      std::thread(std::move(body)).detach();
      return base::Ok();
    } catch (const std::system_error& e) {
      return base::Err(e.what());
    }
  };
}

AudioCapture::AudioCapture(std::shared_ptr<platform::os::AudioHostPort> host, std::shared_ptr<platform::os::ApplicationHandle> app,
                           AudioCaptureOptions options)
    : core_(std::make_shared<Core>()) {
  core_->host = std::move(host);
  core_->app = std::move(app);
  core_->options = std::move(options);
  if (!core_->options.spawn_thread) core_->options.spawn_thread = detached_thread_spawner();
}

AudioCapture::~AudioCapture() {
  auto slot = core_->slot.lock_ignoring_poison();
  slot->closed = true;
  ++slot->generation;
  discard(slot->parked);
}

void AudioCapture::rearm_mic_prewarm(std::uint64_t block_capacity, std::optional<std::string> device) {
  auto locked = core_->slot.lock();
  if (!locked) return;
  PrewarmSlot& slot = **locked;
  slot.block_capacity = block_capacity;
  slot.wanted_device = std::move(device);
  spawn_prewarm_thread(core_, slot);
}

CaptureStartReceiver AudioCapture::start_audio_capture(std::uint64_t block_capacity,
                                                       std::optional<std::string> device) {
  auto [start_tx, start_rx] = base::make_oneshot<CaptureStartResult>();
  std::optional<StartSender> start(std::move(start_tx));
  std::optional<ControlSender> hand_over;
  if (auto locked = core_->slot.lock()) {
    PrewarmSlot& slot = **locked;
    slot.wanted_device = device;
    slot.block_capacity = block_capacity;
    if (slot.parked && parked_matches(*slot.parked, device, block_capacity)) {
      hand_over.emplace(std::move(slot.parked->control));
      slot.parked.reset();
    } else {
      discard(slot.parked);
    }
    ++slot.generation;
  }
  if (hand_over) {
    auto sent = hand_over->try_send(PrewarmMessage{std::move(start)});
    if (sent.sent()) return std::move(start_rx);
    start = std::move(sent.take_value().start);  // the parked thread is gone: open afresh
  }

  // std::function needs a copyable body; the sender is shared with it and taken back on failure.
  auto shared_start = std::make_shared<std::optional<StartSender>>(std::move(start));
  auto spawned = spawn_counted(core_, [core = core_, shared_start, device, block_capacity] {
    run_record_thread(core, std::move(**shared_start), device, block_capacity);
  });
  if (!spawned) {
    static_cast<void>(std::move(**shared_start).send(base::Errf(kThreadSpawnFailedError, spawned.error())));
  }
  return std::move(start_rx);
}

std::size_t AudioCapture::live_threads() const { return core_->live_threads.load(); }

bool AudioCapture::stream_parked() const { return core_->slot.lock_ignoring_poison()->parked.has_value(); }

bool AudioCapture::prewarm_pending() const { return core_->slot.lock_ignoring_poison()->prewarm_pending; }

AudioCapture::BuffersMade AudioCapture::buffers_made() const {
  return BuffersMade{core_->pools.made(), core_->channels.made()};
}

}  // namespace voxella::desktop
