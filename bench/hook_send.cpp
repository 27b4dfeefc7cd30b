// The hook send: latency of send_without_waiting as an input hook sees it, while the command loop
// is busy draining and while the queue is full, beside an uncontended std::mutex lock/unlock pair
// (the least a locking send would cost). Reports p50/p99 in nanoseconds and the allocations made
// by the timed sends (the goal is none).
#include <benchmark/benchmark.h>

// g++ 12 at -O2 takes a runtime command handed back by a full channel's try_send for an
// uninitialised variant once that send is inlined here; the value is always constructed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "per_call_times.h"
#include "model/runtime/runtime_command.h"

namespace {

using namespace voxella::model::runtime;

using voxella::bench::g_allocations;

// Stands in for a handler that takes a while, so the loop is busy most of the time.
constexpr auto kHandlerWork = std::chrono::microseconds{2};

using voxella::bench::Percentiles;

void spin_for(std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_HookSendWhileLoopBusy(benchmark::State& state) {
  auto [sender, receiver] = make_runtime_channel();
  std::atomic<bool> done{false};
  std::thread loop([&, rx = std::move(receiver)]() mutable {
    while (!done) {
      if (rx.try_recv()) spin_for(kHandlerWork);
    }
  });
  Percentiles p;
  std::uint64_t refused = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto status = send_without_waiting(sender, user::RoleCaptureStart{CaptureRole::Speak}, "[hotkey]");
    p.add(std::chrono::steady_clock::now() - start);
    refused += status != voxella::base::TrySendStatus::Sent;
    spin_for(kHandlerWork);  // a key burst, not a flood
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  done = true;
  loop.join();
  p.report(state);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_HookSendWhileLoopBusy)->Iterations(200000)->UseRealTime();

void BM_HookSendQueueFull(benchmark::State& state) {
  auto [sender, receiver] = make_runtime_channel();
  for (std::size_t i = 0; i < kRuntimeChannelCapacity; ++i) (void)sender.try_send(user::MainKeyDown{});
  Percentiles p;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(send_without_waiting(sender, user::RoleCaptureStop{}, "[hotkey]"));
    p.add(std::chrono::steady_clock::now() - start);
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  p.report(state);
  state.counters["allocations"] = static_cast<double>(allocations);
  write_dropped_command_lines(receiver);  // one line with the whole burst's count
}
BENCHMARK(BM_HookSendQueueFull)->Iterations(200000)->UseRealTime();

void BM_UncontendedMutexPair(benchmark::State& state) {
  std::mutex m;
  Percentiles p;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    m.lock();
    m.unlock();
    p.add(std::chrono::steady_clock::now() - start);
  }
  p.report(state);
}
BENCHMARK(BM_UncontendedMutexPair)->Iterations(200000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
