// The command loop's hop: a hook's non-waiting send until the handler starts, with 0 and 31
// commands queued ahead, and a key edge until the first "task_state_changed" (zero-latency fakes),
// each beside a bare Channel send → recv hop doing the same queueing in the same run. Log lines go
// to a sink that drops them, on both sides.
#include <benchmark/benchmark.h>

// g++ 12 at -O2 reports the command variant's index as maybe uninitialised where the bench moves
// commands through the channel; the tests build the same moves clean under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <memory>
#include <thread>

#include "app/runtime/loop/runtime_events.h"
#include "app/runtime/loop/runtime_handlers.h"
#include "app/runtime/loop/runtime_loop.h"
#include "app/runtime/loop/runtime_state.h"
#include "base/log.h"
#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"
#include "quiet_lines.h"
#include "ratio_reporter.h"
#include "support/runtime_fakes.h"

namespace {

namespace rt = voxella::app::runtime;
namespace base = voxella::base;
namespace fake = voxella::app::runtime::testing;

constexpr std::size_t kAhead = 31;

void spin_until(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// An emitter that only counts task_state_changed.
class CountingEmitter : public rt::EventEmitter {
 public:
  base::Result<void> emit(std::string_view event, std::string_view) override {
    if (event == rt::kTaskStateChangedEvent) state_changes.fetch_add(1, std::memory_order_release);
    return base::Ok();
  }
  base::Result<void> emit_to(std::string_view, std::string_view, std::string_view) override { return base::Ok(); }
  bool has_window(std::string_view) const override { return true; }
  std::atomic<std::uint64_t> state_changes{0};
};

// The loop on the async runtime, its handlers counting when they start.
struct LoopFixture {
  base::Runtime runtime{2, 2};
  std::shared_ptr<CountingEmitter> app = std::make_shared<CountingEmitter>();
  std::optional<rt::RuntimeSender> sender;
  std::atomic<std::uint64_t> hints{0};
  std::atomic<std::uint64_t> fillers{0};
  fake::QueuedJobs jobs;

  LoopFixture() {
    auto [tx, rx] = rt::make_runtime_channel();
    sender.emplace(tx);
    auto prefs = std::make_shared<fake::FakePreferences>();
    rt::RuntimeDeps deps{std::move(rx),
                         std::move(tx),
                         std::make_shared<fake::FakeTelemetry>(),
                         app,
                         rt::default_app_status(),
                         prefs,
                         std::make_shared<rt::PostInsertActionWindow>(prefs),
                         std::make_shared<rt::ResultCenter>(),
                         std::make_shared<base::Mutex<std::unique_ptr<rt::AudioDuckingHandle>>>(),
                         rt::CaptureStateFlag{},
                         [](std::string_view t) { return std::string(t); },
                         jobs.spawner(),
                         [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
                         rt::task_spawner(runtime),
                         std::make_shared<fake::FakeAudio>(),
                         rt::unavailable_desktop_context()};
    auto state = rt::new_runtime_state(std::move(deps));
    state->handlers.show_busy_hint = [this](rt::RuntimeState&) { return bump(hints); };
    state->handlers.handle_result_card_ready = [this](rt::RuntimeState&) { return bump(fillers); };
    // Zero-latency recording start: the task and its first event, nothing else.
    state->handlers.start_recording = [](rt::RuntimeState& s, rt::PressType p, rt::RecordingTrigger t) {
      return fake_start(s, p, t);
    };
    (void)runtime.spawn(rt::run_loop(std::move(state)));
  }
  ~LoopFixture() { runtime.shutdown(); }

  static boost::asio::awaitable<void> bump(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_release);
    co_return;
  }
  static boost::asio::awaitable<void> fake_start(rt::RuntimeState& s, rt::PressType p, rt::RecordingTrigger t) {
    const rt::ActiveTask* task = s.coordinator.create_task(p, {});
    s.recording.emplace();
    s.recording->trigger = t;
    s.recording->trace_id = task->trace_id;
    rt::emit_task_state_changed(*s.app, "recording", task->trace_id, std::nullopt, p);
    co_return;
  }
};

// A bare channel whose receiver counts what it takes, on the same kind of runtime.
struct ChannelFixture {
  base::Runtime runtime{2, 2};
  std::optional<base::Sender<int>> sender;
  std::atomic<std::uint64_t> received{0};

  ChannelFixture() {
    auto [tx, rx] = base::make_channel<int>(rt::kRuntimeChannelCapacity);
    sender.emplace(std::move(tx));
    (void)runtime.spawn(drain(std::move(rx), received));
  }
  ~ChannelFixture() { runtime.shutdown(); }

  static boost::asio::awaitable<void> drain(base::Receiver<int> rx, std::atomic<std::uint64_t>& received) {
    for (;;) {
      std::optional<int> value = co_await rx.recv();
      if (!value) co_return;
      received.fetch_add(1, std::memory_order_release);
    }
  }
};

void BM_LoopHookToHandler(benchmark::State& state) {
  const auto ahead = static_cast<std::size_t>(state.range(0));
  voxella::bench::QuietLines quiet;
  LoopFixture f;
  std::uint64_t fillers = 0;
  std::uint64_t hints = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spin_until(f.fillers, fillers);
    state.ResumeTiming();
    for (std::size_t i = 0; i < ahead; ++i) (void)f.sender->try_send(rt::internal::ResultCardReady{});
    fillers += ahead;
    (void)rt::send_without_waiting(*f.sender, rt::user::RoleCaptureBusyHint{}, "[bench]");
    spin_until(f.hints, ++hints);
  }
}

void BM_BareChannelHop(benchmark::State& state) {
  const auto ahead = static_cast<std::size_t>(state.range(0));
  ChannelFixture f;
  std::uint64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    spin_until(f.received, received);
    state.ResumeTiming();
    for (std::size_t i = 0; i < ahead; ++i) (void)f.sender->try_send(0);
    (void)f.sender->try_send(1);
    received += ahead + 1;
    spin_until(f.received, received);
  }
}

void BM_KeyEdgeToFirstStateChange(benchmark::State& state) {
  voxella::bench::QuietLines quiet;
  LoopFixture f;
  std::uint64_t changes = 0;
  for (auto _ : state) {
    (void)rt::send_without_waiting(*f.sender, rt::user::RoleCaptureStart{rt::CaptureRole::Speak}, "[bench]");
    spin_until(f.app->state_changes, ++changes);
    state.PauseTiming();
    // The cancel throws the recording away (one more task_state_changed, idle).
    (void)rt::send_without_waiting(*f.sender, rt::user::RoleCaptureCancel{}, "[bench]");
    spin_until(f.app->state_changes, ++changes);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_LoopHookToHandler)->Arg(0)->Arg(kAhead)->UseRealTime();
BENCHMARK(BM_BareChannelHop)->Arg(0)->Arg(kAhead)->UseRealTime();
BENCHMARK(BM_KeyEdgeToFirstStateChange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return voxella::bench::run_with_ratios(argc, argv,
                                         {{"hook send → handler start, 0 ahead, vs bare channel hop",
                                           "BM_LoopHookToHandler/0/real_time", "BM_BareChannelHop/0/real_time"},
                                          {"hook send → handler start, 31 ahead, vs bare channel hop",
                                           "BM_LoopHookToHandler/31/real_time", "BM_BareChannelHop/31/real_time"},
                                          {"key edge → first task_state_changed vs bare channel hop",
                                           "BM_KeyEdgeToFirstStateChange/real_time", "BM_BareChannelHop/0/real_time"}});
}
