// The capture sink's cost on the stream thread, and the block channel's non-waiting send beside a
// plain single-producer queue.
//
// BM_OnCaptureBlock runs the whole record callback for 480-frame stereo f32 blocks at 48 kHz
// (10 ms): gates, a pooled block, the down-mix, then on_capture_block (first-callback metrics,
// peak, the level meter with its 80 ms emissions, the channel send) while a consumer drains the
// channel. It reports p99 and max per block in ns and as a fraction of the 10 ms period, and the
// allocations made while timed (the goal is none).
//
// BM_FrameworkEmitDirect / BM_FrameworkEmitRelayed: one "capsule_audio_level" emit as the level
// meter makes it, through the framework application with one event sink: the payload parsed and
// delivered on the calling thread (the handle's former work), beside the application handle's
// relay, which copies it into a preallocated place for its own thread. Both report the calling
// thread's allocations per emit (the relay's goal is none).
//
// BM_ChannelTrySend / BM_SpscPush: one value per iteration into our channel's try_send and into
// boost::lockfree::spsc_queue (benchmark-only peer), idle (the same thread takes it back) and with
// a consumer thread draining; compare the ns per iteration of the pairs as a ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "app/audio_wiring.h"
#include "base/json/value.h"
#include "base/log.h"
#include "desktop/audio/capture_level_meter.h"
#include "desktop/audio/capture_stream.h"
#include "framework/app.h"

namespace {

using namespace voxella;
using namespace voxella::platform;
namespace desktop = voxella::desktop;

// Allocations made by the calling thread only: the consumer and the line writer allocate freely.
thread_local std::uint64_t t_allocations = 0;

constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr double kPeriodNs = 10'000'000.0;
constexpr std::size_t kQueueCapacity = 65536;

// Counts emits; allocates nothing, as the capsule's handle must not on this thread.
class CountingApp final : public os::ApplicationHandle {
 public:
  base::Result<void> emit(std::string_view, std::string_view payload) override {
    emits.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(payload.data());
    return base::Ok();
  }
  base::Result<void> emit_to(std::string_view, std::string_view, std::string_view) override { return base::Ok(); }
  std::atomic<std::uint64_t> emits{0};
};

void BM_OnCaptureBlock(benchmark::State& state) {
  std::vector<float> block(kFrames * kChannels);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * static_cast<float>((i * 7919) % 200) / 200.0f;

  auto [tx, rx] = base::make_channel<desktop::MonoBlock>(kQueueCapacity);
  desktop::CaptureSinks sinks = desktop::make_capture_sinks(nullptr);
  auto app = std::make_shared<CountingApp>();
  auto sink = std::make_shared<desktop::BlockQueueSink>(std::move(tx), sinks, app);
  sinks.block_sink = sink;
  sinks.active->store(true);
  sink->reset_level_meter();
  const auto shape = desktop::block_pool_shape(48000);
  auto callback = desktop::make_record_data_callback(
      os::SampleFormat::F32, kChannels, sinks, desktop::MonoBlockPool::create(shape.blocks, shape.block_capacity));
  auto& call = std::get<os::F32DataCallback>(*callback);

  std::atomic<bool> done{false};
  std::thread consumer([&, receiver = std::move(rx)]() mutable {
    while (!done.load(std::memory_order_relaxed)) {
      if (!receiver.try_recv()) std::this_thread::yield();
    }
  });

  std::vector<double> ns;
  ns.reserve(1 << 20);
  // The real-time line writer starts on first use; the program starts it with its logging.
  base::flush_realtime_lines();
  std::uint64_t timed_allocations = 0;
  for (auto _ : state) {
    const std::uint64_t a = t_allocations;
    const auto t0 = std::chrono::steady_clock::now();
    call(std::span<const float>(block));
    const auto t1 = std::chrono::steady_clock::now();
    timed_allocations += t_allocations - a;
    state.PauseTiming();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    state.ResumeTiming();
  }
  done = true;
  consumer.join();
  std::sort(ns.begin(), ns.end());
  const double p99 = ns.empty() ? 0.0 : ns[static_cast<std::size_t>(0.99 * static_cast<double>(ns.size() - 1))];
  const double max = ns.empty() ? 0.0 : ns.back();
  state.counters["p99_ns"] = p99;
  state.counters["max_ns"] = max;
  state.counters["p99_period_fraction"] = p99 / kPeriodNs;
  state.counters["max_period_fraction"] = max / kPeriodNs;
  state.counters["allocations"] = static_cast<double>(timed_allocations);
  state.counters["emits"] = static_cast<double>(app->emits.load());
  state.counters["dropped"] = static_cast<double>(sinks.dropped_blocks->load());
}
BENCHMARK(BM_OnCaptureBlock)->Iterations(200000);

// Stands in for the page host: takes every event.
struct CountingSink final : framework::EventSink {
  void deliver(const framework::EventMessage& event) override {
    delivered.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(event.name.data());
  }
  std::atomic<std::uint64_t> delivered{0};
};

constexpr std::string_view kLevelEvent = "capsule_audio_level";
constexpr std::string_view kLevelPayload = "0.311";

void report_allocations(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocations_per_emit"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_FrameworkEmitDirect(benchmark::State& state) {
  framework::App app;
  auto sink = std::make_shared<CountingSink>();
  app.add_event_sink(sink);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t a = t_allocations;
    auto payload = base::json::parse(kLevelPayload);
    benchmark::DoNotOptimize(app.emit(kLevelEvent, std::move(*payload)));
    allocations += t_allocations - a;
  }
  report_allocations(state, allocations);
}
BENCHMARK(BM_FrameworkEmitDirect);

void BM_FrameworkEmitRelayed(benchmark::State& state) {
  framework::App app;
  auto sink = std::make_shared<CountingSink>();
  app.add_event_sink(sink);
  app::FrameworkAppHandle handle(app);
  std::uint64_t allocations = 0;
  std::uint64_t refused = 0;
  for (auto _ : state) {
    const std::uint64_t a = t_allocations;
    if (!handle.emit(kLevelEvent, kLevelPayload)) ++refused;
    allocations += t_allocations - a;
    // The meter emits every 80 ms: the relay is empty again before the next one.
    state.PauseTiming();
    handle.flush();
    state.ResumeTiming();
  }
  report_allocations(state, allocations);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["delivered"] = static_cast<double>(sink->delivered.load());
}
BENCHMARK(BM_FrameworkEmitRelayed);

enum class Load { Idle, Draining };

void BM_ChannelTrySend(benchmark::State& state) {
  const auto load = static_cast<Load>(state.range(0));
  auto [tx, rx] = base::make_channel<std::uint64_t>(kQueueCapacity);
  std::atomic<bool> done{false};
  std::thread consumer;
  if (load == Load::Draining) {
    consumer = std::thread([&, receiver = std::move(rx)]() mutable {
      while (!done.load(std::memory_order_relaxed)) {
        if (!receiver.try_recv()) std::this_thread::yield();
      }
    });
  }
  std::uint64_t refused = 0;
  std::uint64_t v = 0;
  for (auto _ : state) {
    if (!tx.try_send(++v).sent()) ++refused;
    if (load == Load::Idle) benchmark::DoNotOptimize(rx.try_recv());
  }
  done = true;
  if (consumer.joinable()) consumer.join();
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ChannelTrySend)->Arg(static_cast<int>(Load::Idle))->Arg(static_cast<int>(Load::Draining));

void BM_SpscPush(benchmark::State& state) {
  const auto load = static_cast<Load>(state.range(0));
  boost::lockfree::spsc_queue<std::uint64_t> queue(kQueueCapacity);
  std::atomic<bool> done{false};
  std::thread consumer;
  if (load == Load::Draining) {
    consumer = std::thread([&] {
      std::uint64_t out = 0;
      while (!done.load(std::memory_order_relaxed)) {
        if (!queue.pop(out)) std::this_thread::yield();
      }
    });
  }
  std::uint64_t refused = 0;
  std::uint64_t v = 0;
  for (auto _ : state) {
    if (!queue.push(++v)) ++refused;
    if (load == Load::Idle) {
      std::uint64_t out = 0;
      benchmark::DoNotOptimize(queue.pop(out));
    }
  }
  done = true;
  if (consumer.joinable()) consumer.join();
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_SpscPush)->Arg(static_cast<int>(Load::Idle))->Arg(static_cast<int>(Load::Draining));

}  // namespace

// Counts the allocations of each thread; the capture bench reads its own around each call.
// g++ 12 takes the replaced pair for a mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
